/*
 * Finds the process already running and hands it a command over a small hand-written HTTP client.
 * The shared state is the instance file, which gives the port and token that ipc needs for a
 * request. The forward function reads that file and pings until something answers, compares
 * versions, then posts the record built by commandFor. Each request opens its own connection, and
 * ReadAnswer and Dechunk turn the bytes that come back into a plain body.
 */
#include "cmd/instance.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_limits.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "base/version.h"
#include "net/loopback_client.h"
#include "platform/files.h"
#include "platform/peer_user.h"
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
  auto data = platform::ReadFile(base::JoinPath({dir, std::string(kInstanceFile)}));
  if (!data) return std::unexpected(data.error());
  // The limits are checked on the raw text first, so the parser only gets input that has passed
  // them.
  if (auto st = base::CheckJsonLimits(*data); !st) return base::Fail("instance file: " + st.error().message);
  try {
    auto j = nlohmann::json::parse(*data);
    if (!j.is_object()) return base::Fail("instance file: not an object");
    instanceInfo i;
    auto bad = [](const char* key) { return base::Fail(std::string("instance file: wrong type of ") + key); };
    base::JsonReader r(j, "instance");
    r.Int("port", i.Port);
    // The range test matters because the port is later put into a connection. Port 0, also the
    // value of a fresh record, passes here and is turned down by ipc.
    if (!r.status() || i.Port < 0 || i.Port > 65535) return bad("port");
    r.Int("pid", i.PID);
    if (!r.status()) return bad("pid");
    r.Str("token", i.Token);
    if (!r.status()) return bad("token");
    r.Str("version", i.Version);
    if (!r.status()) return bad("version");
    r.Str("exe", i.Exe);
    if (!r.status()) return bad("exe");
    return i;
  } catch (const std::exception& e) {
    return base::Fail(std::string("instance file: ") + e.what());
  }
}

base::Status writeInstance(const std::string& dir, const instanceInfo& info) {
  return platform::WriteFileAtomic(base::JoinPath({dir, std::string(kInstanceFile)}), info.Json());
}

// Reading the file first keeps an ending process from deleting the record of a successor that has
// already written its own. A file that cannot be read or parsed is left in place.
void removeInstance(const std::string& dir, int64_t pid) {
  auto cur = readInstance(dir);
  if (cur && cur->PID == pid) (void)platform::RemoveFile(base::JoinPath({dir, std::string(kInstanceFile)}));
}

namespace {

using Clock = std::chrono::steady_clock;

// The largest answer taken from an instance (a job view of a big folder).
constexpr size_t kMaxReply = size_t{1} << 30;

// Reads until the server closes the connection (the request asked it to)
// or the whole answer has arrived.
base::Status ReadAnswer(net::LoopbackSocket& s, Clock::time_point deadline, std::string& raw) {
  char buf[16384];
  // The largest size_t stands for "length not known yet". No answer reaches that size, so the loop
  // then runs until the server closes the connection.
  size_t need = std::string::npos;
  for (;;) {
    if (need == std::string::npos) {
      if (size_t end = raw.find("\r\n\r\n"); end != std::string::npos) {
        std::string head = base::AsciiLower(raw.substr(0, end));
        // A transfer encoding leaves the length unknown on purpose, because the body's size on the
        // wire is then not given by Content-Length.
        if (head.find("\r\ntransfer-encoding:") == std::string::npos) {
          // The search text is 17 characters long including its line break, hence the offset to
          // the number. With the blank line found at 100 and a length of 20, reading stops at 124
          // bytes.
          if (size_t cl = head.find("\r\ncontent-length:"); cl != std::string::npos)
            need = end + 4 + std::strtoull(head.c_str() + cl + 17, nullptr, 10);
        }
      }
    }
    if (raw.size() >= need) return {};
    auto n = s.Read(buf, sizeof buf, deadline);
    if (!n) return base::Fail(n.error());
    // A close counts as success even when fewer bytes came than announced; ipc compares the
    // lengths afterwards and reports the cut.
    if (*n == 0) return {};
    raw.append(buf, *n);
    if (raw.size() > kMaxReply) return base::Fail("read: answer too large");
  }
}

// Joins the chunks of a chunked body: "5\r\nhello\r\n0\r\n\r\n" gives "hello". Each size is
// hexadecimal, and the conversion stops at the first other character, so an extension after the
// size is ignored. Whatever follows the zero chunk is dropped.
base::Result<std::string> Dechunk(std::string_view body) {
  std::string out;
  for (;;) {
    size_t eol = body.find("\r\n");
    if (eol == std::string_view::npos) return base::Fail("read: malformed chunked answer");
    size_t len = std::strtoull(std::string(body.substr(0, eol)).c_str(), nullptr, 16);
    body.remove_prefix(eol + 2);
    if (len == 0) return out;
    // The two extra bytes are the line break that closes each chunk's data.
    if (body.size() < len + 2) return base::Fail("read: malformed chunked answer");
    out.append(body.substr(0, len));
    body.remove_prefix(len + 2);
  }
}

}  // namespace

base::Status ipc(const instanceInfo& info, std::string_view method, std::string_view path,
                 const std::optional<std::string>& body, std::chrono::milliseconds timeout, std::string* out) {
  // One deadline for the whole exchange, not one per read: an instance that
  // answers a byte at a time cannot stretch it.
  const auto deadline = Clock::now() + timeout;
  // Puts the method and address before failures of the exchange itself. Answers of 400 and above
  // bypass it, so that their text reaches a person unchanged.
  auto fail = [&](const base::Error& e) {
    return base::Fail(base::Sprintf("%s http://127.0.0.1:%d%s: %s", std::string(method).c_str(), info.Port,
                                    std::string(path).c_str(), e.message.c_str()));
  };
  if (info.Port <= 0 || info.Port > 65535) return fail(base::Err("no port"));
  auto s = net::ConnectOwnLoopback(info.Port, deadline);
  if (!s) return fail(s.error());

  // "Connection: close" is what lets ReadAnswer treat the end of the stream as the end of an
  // answer without a length.
  std::string req = base::Sprintf("%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-VRM-Token: %s\r\n"
                                  "Accept: application/json\r\nConnection: close\r\n",
                                  std::string(method).c_str(), std::string(path).c_str(), info.Port,
                                  info.Token.c_str());
  if (body) {
    req += base::Sprintf("Content-Type: application/json\r\nContent-Length: %zu\r\n\r\n", body->size());
    req += *body;
  } else {
    req += "\r\n";
  }
  if (auto st = s->SendAll(req, deadline); !st) return fail(st.error());
  std::string raw;
  if (auto st = ReadAnswer(*s, deadline, raw); !st) return fail(st.error());

  size_t end = raw.find("\r\n\r\n");
  int status = 0;
  // The minor version is matched but not stored, so a good status line counts as exactly one
  // conversion: "HTTP/1.1 200 OK" yields 200.
  if (end == std::string::npos || std::sscanf(raw.c_str(), "HTTP/1.%*d %d", &status) != 1)
    return fail(base::Err("malformed answer"));
  std::string head = base::AsciiLower(raw.substr(0, end));
  std::string reply = raw.substr(end + 4);
  if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    auto plain = Dechunk(reply);
    if (!plain) return fail(plain.error());
    reply = std::move(*plain);
  } else if (size_t cl = head.find("\r\ncontent-length:"); cl != std::string::npos) {
    size_t len = std::strtoull(head.c_str() + cl + 17, nullptr, 10);
    // Fewer bytes than announced means the connection ended early. Extra bytes are cut off by the
    // resize below.
    if (reply.size() < len) return fail(base::Err("answer cut off"));
    reply.resize(len);
  }
  if (status >= 400) {
    // The instance answers errors as {"error": code, "message": text}; a
    // person reads the text, never the record.
    std::string text(base::TrimSpace(reply));
    // Text that breaks the limits, does not parse or has no string "message" falls through to the
    // last return, which passes it on whole with an empty code.
    if (base::CheckJsonLimits(text)) {
      auto j = nlohmann::json::parse(text, nullptr, false);
      if (const auto* message = base::JsonMember(j, "message"); message && message->is_string())
        return base::Fail(base::CodedErr(base::JsonStr(j, "error"), message->get<std::string>(), status));
    }
    return base::Fail(base::CodedErr("", text, status));
  }
  if (out) *out = std::move(reply);
  return {};
}

// Failures of the request keep the error from ipc; only a bad body gets the "ping: " prefix.
base::Result<std::string> pingInstance(const instanceInfo& info, std::chrono::milliseconds timeout) {
  std::string reply;
  if (auto st = ipc(info, "GET", "/ipc/ping", std::nullopt, timeout, &reply); !st) return std::unexpected(st.error());
  if (auto st = base::CheckJsonLimits(reply); !st) return base::Fail("ping: " + st.error().message);
  try {
    auto j = nlohmann::json::parse(reply);
    if (!j.is_object()) return base::Fail("ping: not an object");
    return base::JsonStr(j, "version");
  } catch (const std::exception& e) {
    return base::Fail(std::string("ping: ") + e.what());
  }
}

// The command word is passed separately because forward may send a different one from the one
// typed, such as "show" for "install".
std::string commandFor(const Options& o, std::string_view cmd) {
  ui::Command c;
  c.Cmd = std::string(cmd);
  c.Paths = o.paths;
  c.Each = o.each;
  c.Label = o.label;
  c.Prev = o.prev;
  c.Version = std::string(kVersion);
  c.Background = o.background;
  c.Source = o.source;
  if (o.pkg) c.Mode = "package";
  // The division rounds down, so the minimum of 1 keeps a short positive wait from turning into
  // none: 500000 would give 0 and is sent as 1.
  if (o.wait > 0) c.Wait = std::max<int64_t>(1, o.wait / 1000000);
  return c.Json();
}

namespace {

// Nine digits at most keep the value within an int. One character that is not a digit makes the
// whole component 0, so "3rc" counts as 0, not 3.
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

// Compares numbers, not text: "1.10.0" is newer than "1.9.3" because 10 exceeds 9. "1.2.0-beta"
// and "1.2.0" are equal, so neither is newer.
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

base::Result<bool> forward(const std::string& dir, const Options& o, std::string_view own_version, int attempts,
                           std::chrono::milliseconds pause) {
  std::optional<instanceInfo> info;
  std::string running;
  for (int i = 0; i < attempts && !info; ++i) {
    // The file is read again on each try, since it may be absent at first or still describe a
    // process that has gone. Only an answered ping makes its contents count.
    if (auto inst = readInstance(dir)) {
      if (auto v = pingInstance(*inst, std::chrono::seconds(3))) {
        info = *inst;
        running = *v;
        break;
      }
    }
    // By default the pauses alone add up to 6.4 seconds over 16 tries; each ping can add up to 3
    // more.
    std::this_thread::sleep_for(pause);
  }
  if (!info) return false;
  std::string cmd = o.cmd;
  // An older instance is asked to quit so that this newer program can take its place. The outcome
  // of the request is ignored, because the caller goes on to wait for the lock either way. Other
  // commands are still handed to the older instance.
  if (newer(own_version, running) && (cmd == "show" || cmd == "install")) {
    (void)ipc(*info, "POST", "/ipc/command", std::string(R"({"cmd":"quit"})"), std::chrono::seconds(3));
    return false;
  }
  // The running instance is not older, so nothing needs replacing and bringing up its window is
  // enough.
  if (cmd == "install") cmd = "show";
  auto st = ipc(*info, "POST", "/ipc/command", commandFor(o, cmd), std::chrono::seconds(5));
  if (st) return true;
  // The instance understood the command and cannot carry it out: waiting
  // for its lock would not change that.
  if (st.error().status == kRefused) return std::unexpected(st.error());
  // Any other failure, such as a timeout, is treated like no answer and leaves the caller to try
  // for the lock.
  return false;
}

}  // namespace verimo::cmd
