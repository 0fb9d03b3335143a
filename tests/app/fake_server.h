// A programmable seal server on loopback for the application's tests: each
// route answers through a function the test sets, and every request body is
// kept for inspection.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace verimo::testutil {

class FakeSealServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeSealServer() {
    for (const char* path : {"/api/submit/batch", "/api/verify", "/api/verify/batch", "/api/identity",
                             "/api/identity/verify"})
      srv_.Post(path, [this](const httplib::Request& q, httplib::Response& r) { Dispatch(q, r); });
    srv_.Get(R"(/api/.*)", [this](const httplib::Request& q, httplib::Response& r) { Dispatch(q, r); });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeSealServer() {
    srv_.stop();
    thread_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Sets the answer of a route ("POST /api/submit/batch", "GET /api/proof/",
  // matched as a prefix of method + " " + path).
  void On(std::string route, Handler h) {
    std::lock_guard lk(mu_);
    routes_.emplace_back(std::move(route), std::move(h));
  }
  struct Seen {
    std::string method, path, body;
  };
  std::vector<Seen> Requests() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void Dispatch(const httplib::Request& q, httplib::Response& r) {
    Handler h;
    {
      std::lock_guard lk(mu_);
      seen_.push_back({q.method, q.path, q.body});
      std::string key = q.method + " " + q.path;
      for (auto it = routes_.rbegin(); it != routes_.rend(); ++it)
        if (key.rfind(it->first, 0) == 0) {
          h = it->second;
          break;
        }
    }
    if (h) return h(q, r);
    r.status = 404;
    r.set_content(R"({"error":"not_found","message":"no route"})", "application/json");
  }

  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::pair<std::string, Handler>> routes_;
  std::vector<Seen> seen_;
};

}  // namespace verimo::testutil
