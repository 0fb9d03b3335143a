// A scripted HTTP server on 127.0.0.1 for client tests: every request is
// recorded and answered by the test's handler.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace verimo::api::testing {

struct Reply {
  int status = 200;
  std::string body;
  std::string type = "application/json";
};

struct Recorded {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;
  std::string Header(const std::string& k) const {
    auto it = headers.find(k);
    return it == headers.end() ? std::string() : it->second;
  }
  bool HasHeader(const std::string& k) const { return headers.count(k) > 0; }
};

class FakeServer {
 public:
  using Handler = std::function<Reply(const Recorded&)>;

  explicit FakeServer(Handler h = nullptr) : handler_(std::move(h)) {
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
      Recorded r{req.method, req.path, req.body, req.headers};
      Handler h;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
        h = handler_;
      }
      Reply rep = h ? h(r) : Reply{200, "{}"};
      res.status = rep.status;
      res.set_content(rep.body, rep.type.c_str());
    };
    srv_.Get(".*", serve);
    srv_.Post(".*", serve);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs; wait for it so the
    // destructor can always end the server.
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeServer() {
    srv_.stop();
    thread_.join();
  }

  void SetHandler(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Recorded> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<Recorded> requests_;
};

}  // namespace verimo::api::testing
