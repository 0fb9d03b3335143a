// A throwaway PostgreSQL cluster for tests: initdb in a temporary folder,
// a postmaster listening only on a Unix socket in that folder, one fresh
// database per test, all removed at the end of the test program.
//
// PostgreSQL refuses to run as root, and CI runs as root: then the cluster
// runs as the unprivileged user "nobody", which owns the folder. The
// postmaster dies with the test program however it ends.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace verimo::sealserver::testing {

class PgCluster {
 public:
  // The program's cluster, started on first use; null when PostgreSQL's
  // programs are missing or the cluster does not start (Reason says why).
  static PgCluster* Shared() {
    static std::unique_ptr<PgCluster> c = [] {
      auto p = std::unique_ptr<PgCluster>(new PgCluster());
      p->Start();
      return p;
    }();
    return c->ok_ ? c.get() : nullptr;
  }
  static std::string Reason() {
    Shared();
    return reason_;
  }

  ~PgCluster() {
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);  // fast shutdown
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // A new, empty database; its URL.
  std::string NewDatabase() {
    const std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(++count_);
    PGconn* c = PQconnectdb(URL("postgres").c_str());
    PGresult* r = PQexec(c, ("CREATE DATABASE " + name).c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    PQfinish(c);
    return ok ? URL(name) : std::string();
  }

  std::string URL(const std::string& db) const {
    return "postgresql:///" + db + "?host=" + dir_ + "&user=verimo";
  }

  // CPU seconds the cluster's processes have used so far: the postmaster's
  // own and its ended children's, and those of the children that run.
  double CpuSeconds() const {
    auto ticks = [](pid_t pid, bool children, pid_t* parent) -> long long {
      std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) return 0;
      std::istringstream f(stat.substr(close + 2));
      std::vector<std::string> v;
      for (std::string t; f >> t;) v.push_back(t);
      // After the name: state, ppid, ... utime (12th), stime, cutime, cstime.
      if (v.size() < 15) return 0;
      if (parent) *parent = static_cast<pid_t>(std::atoll(v[1].c_str()));
      long long n = std::atoll(v[11].c_str()) + std::atoll(v[12].c_str());
      if (children) n += std::atoll(v[13].c_str()) + std::atoll(v[14].c_str());
      return n;
    };
    if (pid_ <= 0) return 0;
    long long n = ticks(pid_, true, nullptr);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      pid_t parent = 0;
      const long long t = ticks(static_cast<pid_t>(std::atoll(name.c_str())), false, &parent);
      if (parent == pid_) n += t;
    }
    return static_cast<double>(n) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  // Runs one statement on `url`'s database; the first column of each row.
  static std::vector<std::string> Query(const std::string& url, const std::string& sql) {
    std::vector<std::string> out;
    PGconn* c = PQconnectdb(url.c_str());
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) == PGRES_TUPLES_OK)
      for (int i = 0; i < PQntuples(r); ++i) out.emplace_back(PQgetvalue(r, i, 0));
    PQclear(r);
    PQfinish(c);
    return out;
  }

 private:
  PgCluster() = default;

  static std::string BinDir() {
    std::error_code ec;
    std::vector<std::filesystem::path> found;
    for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec))
      if (std::filesystem::exists(e.path() / "bin" / "initdb")) found.push_back(e.path() / "bin");
    if (found.empty()) return "";
    std::sort(found.begin(), found.end());
    return found.back().string();
  }

  // Forks `argv` as the cluster's user, its output into the folder's log.
  pid_t Spawn(const std::vector<std::string>& argv) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    const std::string log = dir_ + "/log";
    pid_t pid = ::fork();
    if (pid == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0))
        ::_exit(126);
      // Set after the change of user, which clears it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::execv(a[0], a.data());
      ::_exit(127);
    }
    return pid;
  }

  void Start() {
    const std::string bin = BinDir();
    if (bin.empty()) {
      reason_ = "PostgreSQL is not installed (scripts/setup installs it)";
      return;
    }
    char tmpl[] = "/tmp/verimo-pg-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      reason_ = "cannot make a temporary folder";
      return;
    }
    dir_ = tmpl;
    uid_ = ::getuid();
    gid_ = ::getgid();
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwnam("nobody");
      if (!pw) {
        reason_ = "running as root and there is no user nobody to run PostgreSQL as";
        return;
      }
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
      if (::chown(dir_.c_str(), uid_, gid_) != 0) {
        reason_ = "cannot give the temporary folder to nobody";
        return;
      }
    }
    pid_t init = Spawn({bin + "/initdb", "-D", dir_ + "/data", "-U", "verimo", "-A", "trust", "-E", "UTF8",
                        "--locale=C", "--no-sync", "--no-instructions"});
    int status = 0;
    ::waitpid(init, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      reason_ = "initdb failed; see " + dir_ + "/log";
      dir_.clear();  // kept for the log
      return;
    }
    std::vector<std::string> argv = {bin + "/postgres", "-D", dir_ + "/data", "-k", dir_, "-c", "listen_addresses=",
                                     "-c", "fsync=off", "-c", "full_page_writes=off", "-c", "max_connections=200"};
    // For finding where a benchmark's database time goes: the statements'
    // times, in the view pg_stat_statements.
    if (std::getenv("VERIMO_PG_STATEMENTS"))
      argv.insert(argv.end(), {"-c", "shared_preload_libraries=pg_stat_statements", "-c", "pg_stat_statements.track=all"});
    pid_ = Spawn(argv);
    for (int i = 0; i < 300; ++i) {
      PGPing p = PQping(URL("postgres").c_str());
      if (p == PQPING_OK) {
        ok_ = true;
        return;
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    reason_ = "the PostgreSQL server did not start; see " + dir_ + "/log";
  }

  std::string dir_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  pid_t pid_ = -1;
  int count_ = 0;
  bool ok_ = false;
  static inline std::string reason_;
};

}  // namespace verimo::sealserver::testing
