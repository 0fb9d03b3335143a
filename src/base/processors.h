// How many processors this process may run on.
#pragma once

namespace verimo::base {

// The processors this process is allowed to use (its affinity: a start
// under `taskset -c 0,1` or a container limited to two cores counts two),
// at least 1. std::thread::hardware_concurrency counts the machine's.
unsigned Processors();

}  // namespace verimo::base
