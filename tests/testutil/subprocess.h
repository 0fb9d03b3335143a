// Running the real binaries from tests: a child with its own environment,
// its standard output and error captured, and a handle to signal it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace verimo::testutil {

struct ProcResult {
  int code = -1;  // exit code, or -signal when killed
  std::string out, err;
};

// A temporary folder removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "verimo-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A started child process.
class Proc {
 public:
  // `env` replaces the environment entirely, except PATH, which is kept
  // when not given.
  Proc(const std::vector<std::string>& argv, std::map<std::string, std::string> env, bool pipe_stdin = false) {
    if (!env.count("PATH")) env["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    int out[2], err[2], in[2];
    if (::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC) || ::pipe2(in, O_CLOEXEC)) std::abort();
    std::vector<std::string> envs;
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : envs) e.push_back(s.data());
    e.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (pipe_stdin) ::dup2(in[0], 0);
      else {
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
      }
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    ::close(in[0]);
    out_ = out[0];
    err_ = err[0];
    in_ = in[1];
  }
  ~Proc() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    for (int fd : {out_, err_, in_})
      if (fd >= 0) ::close(fd);
  }
  pid_t pid() const { return pid_; }
  void Kill(int sig = SIGKILL) { ::kill(pid_, sig); }
  void CloseStdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // Reads standard output until it holds a full line; "" on end of file or
  // after `timeout`.
  std::string ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto nl = out_buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = out_buf_.substr(0, nl);
        out_buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return "";
      out_buf_.append(buf, static_cast<size_t>(n));
    }
  }
  // Waits for the end and collects the rest of the output.
  ProcResult Wait() {
    ProcResult r;
    r.out = out_buf_;
    out_buf_.clear();
    // Both outputs at once: a child that fills one pipe while the other is
    // read to its end would never end.
    DrainBoth(r.out, r.err);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    done_ = true;
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    return r;
  }

 private:
  void DrainBoth(std::string& out, std::string& err) {
    std::string* sinks[2] = {&out, &err};
    int* fds[2] = {&out_, &err_};
    for (;;) {
      pollfd p[2] = {{*fds[0], POLLIN, 0}, {*fds[1], POLLIN, 0}};
      if (p[0].fd < 0 && p[1].fd < 0) return;
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (p[i].fd < 0 || p[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ::close(*fds[i]);
          *fds[i] = -1;
        } else {
          sinks[i]->append(buf, static_cast<size_t>(n));
        }
      }
    }
    Drain(out_, out);
    Drain(err_, err);
  }
  static void Drain(int& fd, std::string& to) {
    if (fd < 0) return;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      to.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    fd = -1;
  }
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1, in_ = -1;
  bool done_ = false;
  std::string out_buf_;
};

inline ProcResult RunProc(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  Proc p(argv, env);
  return p.Wait();
}

}  // namespace verimo::testutil
