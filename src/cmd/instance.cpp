#include "cmd/instance.h"

#include <unistd.h>

#include <cstdio>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "base/version.h"
#include "base/strings.h"
#include "store/atomic_file.h"
#include "ui/commands.h"

namespace verimo::cmd {

std::string instanceInfo::Json() const {
  base::JsonWriter w({.indent = 2});
  w.BeginObject()
      .Field("port", Port)
      .Field("token", Token)
      .Field("pid", PID)
      .Field("version", Version)
      .Field("exe", Exe)
      .EndObject();
  return w.str();
}

base::Result<instanceInfo> readInstance(const std::string& dir) {
  auto data = store::ReadFile(base::JoinPath({dir, std::string(kInstanceFile)}));
  if (!data) return std::unexpected(data.error());
  try {
    auto j = nlohmann::json::parse(*data);
    instanceInfo i;
    if (j.contains("port")) i.Port = j["port"].get<int>();
    if (j.contains("token")) i.Token = j["token"].get<std::string>();
    if (j.contains("pid")) i.PID = j["pid"].get<int64_t>();
    if (j.contains("version")) i.Version = j["version"].get<std::string>();
    if (j.contains("exe")) i.Exe = j["exe"].get<std::string>();
    return i;
  } catch (const std::exception& e) {
    return base::Fail(std::string("instance file: ") + e.what());
  }
}

base::Status writeInstance(const std::string& dir, const instanceInfo& info) {
  return store::WriteFileAtomic(base::JoinPath({dir, std::string(kInstanceFile)}), info.Json());
}

void removeInstance(const std::string& dir, int64_t pid) {
  auto cur = readInstance(dir);
  if (cur && cur->PID == pid) std::remove(base::JoinPath({dir, std::string(kInstanceFile)}).c_str());
}

base::Status ipc(const instanceInfo& info, std::string_view method, std::string_view path,
                 const std::optional<std::string>& body, std::chrono::milliseconds timeout, std::string* out) {
  httplib::Client cli("127.0.0.1", info.Port);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  auto usecs = std::chrono::duration_cast<std::chrono::microseconds>(timeout - secs);
  cli.set_connection_timeout(secs.count(), usecs.count());
  cli.set_read_timeout(secs.count(), usecs.count());
  cli.set_write_timeout(secs.count(), usecs.count());
  httplib::Headers headers{{"X-VRM-Token", info.Token}};
  const std::string target(path);
  httplib::Result res(nullptr, httplib::Error::Unknown);
  if (method == "GET") {
    headers.emplace("Content-Type", "application/json");
    res = cli.Get(target.c_str(), headers);
  } else {
    res = cli.Post(target.c_str(), headers, body.value_or(""), "application/json");
  }
  if (!res) return base::Fail(base::Sprintf("%s http://127.0.0.1:%d%s: %s", std::string(method).c_str(), info.Port,
                                            target.c_str(), httplib::to_string(res.error()).c_str()));
  if (res->status >= 400) return base::Fail(std::string(base::TrimSpace(res->body)));
  if (out) *out = res->body;
  return {};
}

base::Result<std::string> pingInstance(const instanceInfo& info, std::chrono::milliseconds timeout) {
  std::string reply;
  if (auto st = ipc(info, "GET", "/ipc/ping", std::nullopt, timeout, &reply); !st) return std::unexpected(st.error());
  try {
    auto j = nlohmann::json::parse(reply);
    return j.value("version", std::string());
  } catch (const std::exception& e) {
    return base::Fail(std::string("ping: ") + e.what());
  }
}

std::string commandFor(const Options& o, std::string_view cmd) {
  ui::Command c;
  c.Cmd = std::string(cmd);
  c.Paths = o.paths;
  c.Each = o.each;
  c.Label = o.label;
  c.Prev = o.prev;
  c.Version = std::string(kVersion);
  c.Background = o.background;
  if (o.pkg) c.Mode = "package";
  return c.Json();
}

namespace {

int Component(const std::vector<std::string>& parts, size_t i) {
  if (i >= parts.size() || parts[i].empty() || parts[i].size() > 9) return 0;
  int v = 0;
  for (char ch : parts[i]) {
    if (ch < '0' || ch > '9') return 0;
    v = v * 10 + (ch - '0');
  }
  return v;
}

}  // namespace

bool newer(std::string_view a, std::string_view b) {
  auto split = [](std::string_view v) {
    auto dash = v.find('-');
    return base::Split(v.substr(0, dash), '.');
  };
  auto pa = split(a), pb = split(b);
  for (size_t i = 0; i < 3; ++i) {
    int x = Component(pa, i), y = Component(pb, i);
    if (x != y) return x > y;
  }
  return false;
}

bool forward(const std::string& dir, const Options& o, std::string_view own_version, int attempts,
             std::chrono::milliseconds pause) {
  std::optional<instanceInfo> info;
  std::string running;
  for (int i = 0; i < attempts && !info; ++i) {
    if (auto inst = readInstance(dir)) {
      if (auto v = pingInstance(*inst, std::chrono::seconds(3))) {
        info = *inst;
        running = *v;
        break;
      }
    }
    std::this_thread::sleep_for(pause);
  }
  if (!info) return false;
  std::string cmd = o.cmd;
  if (newer(own_version, running) && (cmd == "show" || cmd == "install")) {
    (void)ipc(*info, "POST", "/ipc/command", std::string(R"({"cmd":"quit"})"), std::chrono::seconds(3));
    return false;
  }
  if (cmd == "install") cmd = "show";
  return ipc(*info, "POST", "/ipc/command", commandFor(o, cmd), std::chrono::seconds(5)).has_value();
}

}  // namespace verimo::cmd
