/*
 * Formats each event on the calling thread, puts the finished line in a bounded queue and lets one
 * detached thread write the queue out. One mutex guards the queue, its byte count, the drop count
 * and the writing flag. The output pointer is atomic, so a disabled log costs callers no lock;
 * events logged before EnableLog are discarded.
 */
#include "sealserver/log.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "base/strings.h"

namespace verimo::sealserver {
namespace {

// Lines are written by a thread of their own: a reader of the log that
// does not keep up (a full pipe) holds up no request. Past a megabyte of
// lines waiting, lines are dropped and counted.
constexpr size_t kMaxQueued = 1u << 20;

std::atomic<std::FILE*> g_out{nullptr};
// Never destroyed: the writer thread waits on them until the process ends.
std::mutex& g_mu = *new std::mutex;
// Shared by the writer and FlushLog, hence notify_all everywhere: notify_one could wake the
// flusher and leave the writer asleep.
std::condition_variable& g_cv = *new std::condition_variable;
std::deque<std::string>& g_lines = *new std::deque<std::string>;
size_t g_queued = 0;
int64_t g_dropped = 0;
// True while the writer holds lines it has taken off the queue but not finished writing; an empty
// queue alone would let FlushLog return too early.
bool g_writing = false;

void Writer() {
  std::unique_lock lock(g_mu);
  for (;;) {
    g_cv.wait(lock, [] { return !g_lines.empty() || g_dropped > 0; });
    std::string text;
    while (!g_lines.empty()) {
      text += g_lines.front();
      g_queued -= g_lines.front().size();
      g_lines.pop_front();
    }
    if (g_dropped > 0) {
      text += base::Sprintf("level=warn msg=\"log lines dropped\" count=%lld\n", static_cast<long long>(g_dropped));
      g_dropped = 0;
    }
    g_writing = true;
    lock.unlock();
    std::FILE* out = g_out.load();
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
    lock.lock();
    g_writing = false;
    g_cv.notify_all();
  }
}

// Appends a plain value as it is and quotes the rest: an empty value becomes "" and a newline
// becomes \x0a. Bytes are read as unsigned char so that UTF-8 bytes, from 0x80 up, are not taken
// for control characters.
void Value(std::string& out, std::string_view v) {
  bool plain = !v.empty();
  for (unsigned char c : v)
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) plain = false;
  if (plain) {
    out += v;
    return;
  }
  out += '"';
  for (unsigned char c : v) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += base::Sprintf("\\x%02x", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

void EnableLog(std::FILE* out) {
  static std::once_flag once;
  // Set before the thread starts, so the writer finds an output at its first write; a later call
  // only switches the output.
  g_out = out;
  std::call_once(once, [] { std::thread(Writer).detach(); });
}

void FlushLog(std::chrono::milliseconds limit) {
  std::unique_lock lock(g_mu);
  g_cv.wait_for(lock, limit, [] { return g_lines.empty() && g_dropped == 0 && !g_writing; });
}

bool LogEnabled() { return g_out.load() != nullptr; }

void Log(std::string_view level, std::string_view msg, std::initializer_list<LogField> fields) {
  std::FILE* out = g_out.load();
  if (!out) return;
  auto now = std::chrono::system_clock::now();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  time_t t = static_cast<time_t>(ms / 1000);
  struct tm tm;
  gmtime_r(&t, &tm);
  std::string line = base::Sprintf("time=%04d-%02d-%02dT%02d:%02d:%02d.%03dZ level=", tm.tm_year + 1900, tm.tm_mon + 1,
                                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  line += level;
  line += " msg=";
  Value(line, msg);
  for (const auto& [k, v] : fields) {
    line += ' ';
    line += k;
    line += '=';
    Value(line, v);
  }
  line += '\n';
  std::lock_guard lock(g_mu);
  // With 1,048,500 bytes waiting, a 100-byte line would pass 1,048,576 and is dropped, while a
  // shorter one may still fit.
  if (g_queued + line.size() > kMaxQueued) {
    ++g_dropped;
  } else {
    g_queued += line.size();
    g_lines.push_back(std::move(line));
  }
  g_cv.notify_all();
}

}  // namespace verimo::sealserver
