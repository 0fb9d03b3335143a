#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "base/strings.h"
#include "platform/linux/user_files.h"

namespace verimo::platform {
namespace {

namespace files = linux_files;

// The reasons Windows gives for the two failures callers meet, so that
// messages read the same on both systems.
constexpr const char* kNotFound = "The system cannot find the file specified.";
constexpr const char* kAccessDenied = "Access is denied.";
constexpr const char* kBadPath = "The parameter is incorrect.";
constexpr const char* kRootName = "HKEY_CURRENT_USER";

struct RegValue {
  std::string name;
  bool dword = false;
  std::string text;
  uint32_t number = 0;
};

struct HiveKey {
  std::string path;
  std::vector<RegValue> values;
};

struct Hive {
  std::vector<HiveKey> keys;
};

// Leading and trailing separators carry no meaning in a key path.
std::string TrimPath(std::string_view p) {
  while (!p.empty() && p.front() == '\\') p.remove_prefix(1);
  while (!p.empty() && p.back() == '\\') p.remove_suffix(1);
  return std::string(p);
}

bool ValidPath(std::string_view p) {
  // Empty elements ("a\\b") name no key.
  return !p.empty() && p.find("\\\\") == std::string_view::npos;
}

// `key` is `path` itself or lies below it.
bool AtOrBelow(std::string_view key, std::string_view path) {
  if (key.size() < path.size()) return false;
  if (!base::EqualFoldAscii(key.substr(0, path.size()), path)) return false;
  return key.size() == path.size() || key[path.size()] == '\\';
}

HiveKey* FindKey(Hive& h, std::string_view path) {
  for (auto& k : h.keys)
    if (base::EqualFoldAscii(k.path, path)) return &k;
  return nullptr;
}

RegValue* FindValue(HiveKey& k, std::string_view name) {
  for (auto& v : k.values)
    if (base::EqualFoldAscii(v.name, name)) return &v;
  return nullptr;
}

HiveKey& CreateKey(Hive& h, std::string_view path) {
  if (HiveKey* k = FindKey(h, path)) return *k;
  h.keys.push_back(HiveKey{std::string(path), {}});
  return h.keys.back();
}

void SetValue(HiveKey& k, RegValue v) {
  if (RegValue* old = FindValue(k, v.name)) {
    v.name = old->name;  // the first spelling stays, as on Windows
    *old = std::move(v);
  } else {
    k.values.push_back(std::move(v));
  }
}

// Parses the hive. Members of unknown types are dropped rather than
// failing the whole file.
base::Result<Hive> ParseHive(const std::string& text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return base::Fail(base::CodedErr("corrupt", std::string("registry: ") + e.what()));
  }
  if (!doc.is_object()) return base::Fail(base::CodedErr("corrupt", "registry: not an object"));
  Hive h;
  auto root = doc.find(kRootName);
  if (root == doc.end()) return h;
  if (!root->is_object()) return base::Fail(base::CodedErr("corrupt", "registry: bad root"));
  for (auto it = root->begin(); it != root->end(); ++it) {
    if (!it.value().is_object()) continue;
    std::string path = TrimPath(it.key());
    if (!ValidPath(path)) continue;
    HiveKey& key = CreateKey(h, path);
    for (auto v = it.value().begin(); v != it.value().end(); ++v) {
      RegValue rv;
      rv.name = v.key();
      if (v.value().is_string()) {
        rv.text = v.value().get<std::string>();
      } else if (v.value().is_number_unsigned() && v.value().get<uint64_t>() <= UINT32_MAX) {
        rv.dword = true;
        rv.number = static_cast<uint32_t>(v.value().get<uint64_t>());
      } else {
        continue;
      }
      SetValue(key, std::move(rv));
    }
  }
  return h;
}

std::string Serialize(const Hive& h) {
  base::JsonWriter w({.indent = 2});
  w.BeginObject().Key(kRootName).BeginObject();
  for (const auto& k : h.keys) {
    w.Key(k.path).BeginObject();
    for (const auto& v : k.values) {
      if (v.dword) w.Field(v.name, v.number);
      else w.Field(v.name, v.text);
    }
    w.EndObject();
  }
  w.EndObject().EndObject();
  return w.Line();
}

// The hive as stored; a missing file is an empty hive.
base::Result<Hive> LoadHive(const std::string& file) {
  auto text = files::ReadWholeFile(file);
  if (!text) {
    if (text.error().Is("ENOENT")) return Hive{};
    return base::Fail(text.error());
  }
  return ParseHive(*text);
}

// Reads for lookups: an unreadable hive holds nothing.
Hive ReadHive() {
  std::string file = HivePath();
  if (file.empty()) return {};
  auto h = LoadHive(file);
  return h ? std::move(*h) : Hive{};
}

// Holds an exclusive flock on the hive's folder. The folder is locked rather
// than the file because every write replaces the file. The folder itself is
// removed with the last key, so a lock taken on a folder that has meanwhile
// been removed (or replaced) is dropped and taken again on the current one.
class HiveLock {
 public:
  explicit HiveLock(const std::string& dir) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (auto st = files::MakeDirs(dir, 0700); !st) {
        error_ = st.error().text();
        return;
      }
      fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd_ < 0) {
        if (errno == ENOENT) continue;
        error_ = std::strerror(errno);
        return;
      }
      while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        error_ = std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
        return;
      }
      struct stat held {}, now {};
      if (::fstat(fd_, &held) == 0 && ::stat(dir.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
          held.st_ino == now.st_ino)
        return;
      ::close(fd_);
      fd_ = -1;
    }
    error_ = "the folder keeps changing";
  }
  ~HiveLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  HiveLock(const HiveLock&) = delete;
  HiveLock& operator=(const HiveLock&) = delete;
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

// One read-modify-write of the hive. `change` returns an error to abandon
// the change (nothing is written). The reason of a failure is returned as a
// plain error for the caller to put into its own message.
base::Status ChangeHive(const std::function<base::Status(Hive&)>& change) {
  std::string file = HivePath();
  if (file.empty()) return base::Fail("no configuration folder for the registry (HOME is not set)");
  std::string dir = base::DirName(file);
  HiveLock lock(dir);
  if (!lock.error().empty()) return base::Fail("lock " + dir + ": " + lock.error());

  std::string before;
  Hive hive;
  if (auto text = files::ReadWholeFile(file); text) {
    before = *text;
    if (auto h = ParseHive(*text); h) {
      hive = std::move(*h);
    } else if (::rename(file.c_str(), (file + ".bad").c_str()) != 0) {
      // Never overwrite what could not be read unless a copy of it is kept.
      return base::Fail("registry " + file + " is damaged and cannot be set aside: " + std::strerror(errno));
    } else {
      before.clear();
    }
  } else if (!text.error().Is("ENOENT")) {
    return base::Fail(text.error());
  }

  if (auto st = change(hive); !st) {
    if (before.empty()) files::RemovePath(dir);  // made only for this change
    return st;
  }
  if (hive.keys.empty()) {
    // Nothing of the program's stays behind: the file goes, and the folder
    // too unless something else (a damaged hive kept aside) is in it.
    if (!before.empty()) files::RemovePath(file);
    files::RemovePath(dir);
    return {};
  }
  std::string after = Serialize(hive);
  if (after == before) return {};
  return files::WriteFileReplace(file, after, 0600, true);
}

base::Error NotFound() { return base::CodedErr("not_found", kNotFound); }

}  // namespace

std::string HivePath() {
  std::string cfg = files::ConfigHome();
  return cfg.empty() ? "" : base::JoinPath({cfg, "verimo", "registry.json"});
}

base::Result<RegKey> regCreate(RegRoot root, std::string_view path_in) {
  std::string path = TrimPath(path_in);
  auto fail = [&](std::string_view reason) {
    return base::Fail("RegCreateKeyEx " + std::string(path_in) + ": " + std::string(reason));
  };
  if (!ValidPath(path)) return fail(kBadPath);
  if (root != RegRoot::CurrentUser) return fail(kAccessDenied);
  auto st = ChangeHive([&](Hive& h) -> base::Status {
    CreateKey(h, path);
    return {};
  });
  if (!st) return fail(st.error().text());
  return RegKey(path);
}

base::Result<RegKey> regOpen(RegRoot root, std::string_view path_in) {
  std::string path = TrimPath(path_in);
  if (root != RegRoot::CurrentUser || !ValidPath(path) || !regExists(path)) return base::Fail(NotFound());
  return RegKey(path);
}

base::Status RegKey::setString(std::string_view name, std::string_view data) {
  auto st = ChangeHive([&](Hive& h) -> base::Status {
    SetValue(CreateKey(h, path_), RegValue{std::string(name), false, std::string(data), 0});
    return {};
  });
  if (!st) return base::Fail("RegSetValueEx " + std::string(name) + ": " + st.error().text());
  return {};
}

base::Status RegKey::setDWORD(std::string_view name, uint32_t value) {
  auto st = ChangeHive([&](Hive& h) -> base::Status {
    SetValue(CreateKey(h, path_), RegValue{std::string(name), true, "", value});
    return {};
  });
  if (!st) return base::Fail("RegSetValueEx " + std::string(name) + ": " + st.error().text());
  return {};
}

base::Status RegKey::deleteValue(std::string_view name) { return regDeleteValue(path_, name); }

base::Status regSet(std::string_view path_in, const RegValues& values) {
  std::string path = TrimPath(path_in);
  if (!ValidPath(path)) return base::Fail("RegCreateKeyEx " + std::string(path_in) + ": " + kBadPath);
  auto st = ChangeHive([&](Hive& h) -> base::Status {
    HiveKey& key = CreateKey(h, path);
    for (const auto& [name, data] : values) SetValue(key, RegValue{name, false, data, 0});
    return {};
  });
  if (!st) {
    std::string first = values.empty() ? std::string() : values.front().first;
    if (values.empty()) return base::Fail("RegCreateKeyEx " + std::string(path_in) + ": " + st.error().text());
    return base::Fail("RegSetValueEx " + first + ": " + st.error().text());
  }
  return {};
}

void regDeleteTree(std::string_view path_in) {
  std::string path = TrimPath(path_in);
  if (!ValidPath(path) || !regExists(path)) return;
  (void)ChangeHive([&](Hive& h) -> base::Status {
    std::erase_if(h.keys, [&](const HiveKey& k) { return AtOrBelow(k.path, path); });
    return {};
  });
}

bool regExists(std::string_view path_in) {
  std::string path = TrimPath(path_in);
  if (!ValidPath(path)) return false;
  Hive h = ReadHive();
  for (const auto& k : h.keys)
    if (AtOrBelow(k.path, path)) return true;
  return false;
}

base::Result<std::string> regGetString(RegRoot root, std::string_view path_in, std::string_view name) {
  std::string path = TrimPath(path_in);
  if (root != RegRoot::CurrentUser || !ValidPath(path)) return base::Fail(NotFound());
  Hive h = ReadHive();
  bool exists = false;
  for (const auto& k : h.keys)
    if (AtOrBelow(k.path, path)) exists = true;
  if (!exists) return base::Fail(NotFound());
  HiveKey* key = FindKey(h, path);
  RegValue* v = key ? FindValue(*key, name) : nullptr;
  if (!v) return base::Fail(NotFound());
  if (v->dword) return std::to_string(v->number);
  // Text ends at the first NUL, as a value read through the Windows API.
  return v->text.substr(0, v->text.find('\0'));
}

base::Status regDeleteValue(std::string_view path_in, std::string_view name) {
  std::string path = TrimPath(path_in);
  if (!ValidPath(path)) return base::Fail(NotFound());
  return ChangeHive([&](Hive& h) -> base::Status {
    HiveKey* key = FindKey(h, path);
    if (!key) return base::Fail(NotFound());
    auto n = std::erase_if(key->values, [&](const RegValue& v) { return base::EqualFoldAscii(v.name, name); });
    if (n == 0) return base::Fail(NotFound());
    return {};
  });
}

void regDeleteKeyIfEmpty(std::string_view path_in) {
  std::string path = TrimPath(path_in);
  if (!ValidPath(path) || !regExists(path)) return;
  (void)ChangeHive([&](Hive& h) -> base::Status {
    for (const auto& k : h.keys)
      if (AtOrBelow(k.path, path) && (k.path.size() != path.size() || !k.values.empty())) return {};
    std::erase_if(h.keys, [&](const HiveKey& k) { return base::EqualFoldAscii(k.path, path); });
    return {};
  });
}

}  // namespace verimo::platform
