// Starts the development seal server for a benchmark, listening on a port
// of loopback the system picks.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace verimo::bench {

struct SealServerProc {
  pid_t pid = -1;
  std::string url;  // empty when the server did not start
};

// Starts `bin` (a server of this project that names its address on its
// first line, "listening on URL"); `args` follow the listening address.
inline SealServerProc StartListening(const std::string& bin, std::vector<std::string> args) {
  args.insert(args.begin(), {bin, "--listen", "127.0.0.1:0"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return {};
  SealServerProc s;
  s.pid = ::fork();
  if (s.pid == 0) {
    ::dup2(out[1], 1);
    // Its log lines would drown the figures.
    if (int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, 2);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The read end stays open: the server may write to its output until it ends.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  if (line.rfind("listening on ", 0) == 0) s.url = line.substr(13);
  return s;
}

// `args` follow the listening address on the server's command line.
inline SealServerProc StartSealServer(std::vector<std::string> args) {
  return StartListening(std::string(VERIMO_BIN_DIR) + "/sealserver/verimo-sealserver", std::move(args));
}

}  // namespace verimo::bench
