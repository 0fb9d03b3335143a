// The folder watcher. (Being built: for now it starts and stops only.)
#pragma once

namespace verimo::app {

class App;

class Watcher {
 public:
  explicit Watcher(App& app) : app_(app) {}
  void Start() {}
  void Stop() {}

 private:
  [[maybe_unused]] App& app_;
};

}  // namespace verimo::app
