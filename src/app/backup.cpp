#include "app/backup.h"

#include "base/posix_io.h"
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "app/certificates.h"
#include "base/local_time.h"
#include "base/strings.h"
#include "base/version.h"
#include "core/fingerprint.h"
#include "platform/files.h"

namespace verimo::app {
namespace {

std::tm LocalTm(int64_t now_ms) { return base::ToLocalTime(now_ms / 1000).tm; }

// Local time with its zone offset, "Z" for UTC.
std::string RFC3339(int64_t now_ms) {
  const base::LocalTime lt = base::ToLocalTime(now_ms / 1000);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &lt.tm);
  std::string s = buf;
  long off = lt.offset_seconds;
  if (off == 0) return s + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return s + base::Sprintf("%c%02ld:%02ld", sign, off / 3600, off / 60 % 60);
}

// Reads one file into memory only while libzip writes its entry, so the
// archive never holds more than one file's bytes at a time, and the entry is
// one consistent version of a file that may be replaced meanwhile. A file
// that has gone since it was added becomes an empty entry rather than
// failing the whole archive.
struct FileSource {
  std::string path;
  bool loaded = false;
  std::string data;
  uint64_t size = 0;
  std::time_t mtime = 0;
  size_t pos = 0;
  zip_error_t error{};

  void Load() {
    data.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) == 0) mtime = st.st_mtime;
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
    }
    size = data.size();
    loaded = true;
  }

  static zip_int64_t Callback(void* ud, void* out, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<FileSource*>(ud);
    switch (cmd) {
      case ZIP_SOURCE_STAT: {
        if (!s->loaded) s->Load();
        auto* st = static_cast<zip_stat_t*>(out);
        zip_stat_init(st);
        st->size = s->size;
        st->mtime = s->mtime;
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return sizeof(*st);
      }
      case ZIP_SOURCE_OPEN:
        if (!s->loaded) s->Load();
        s->pos = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        size_t n = std::min<size_t>(len, s->data.size() - s->pos);
        std::memcpy(out, s->data.data() + s->pos, n);
        s->pos += n;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_CLOSE:
        // Written: drop the bytes, keep size and time for later questions.
        std::string().swap(s->data);
        return 0;
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s->error, out, len);
      case ZIP_SOURCE_FREE:
        zip_error_fini(&s->error);
        delete s;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default:
        zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

bool Readable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return ok;
}

// Adds `path` as the deflated entry `name`; skipped when it cannot be opened
// or the entry cannot be made.
void AddFile(zip_t* z, const std::string& path, const std::string& name) {
  if (!Readable(path)) return;
  auto* fs = new FileSource{.path = path};
  zip_error_init(&fs->error);
  zip_source_t* src = zip_source_function(z, &FileSource::Callback, fs);
  if (src == nullptr) {
    zip_error_fini(&fs->error);
    delete fs;
    return;
  }
  zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(src);
    return;
  }
  zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
}

}  // namespace

std::string BackupFileName(int64_t now_ms) {
  std::tm tm = LocalTm(now_ms);
  char buf[64];
  std::strftime(buf, sizeof buf, "Verimo-Backup-%Y-%m-%d_%H%M.zip", &tm);
  return buf;
}

std::string BackupReadme(int64_t now_ms, std::string_view device_id) {
  const std::string exe(kExeName);
  std::string s;
  s += "Verimo backup " + RFC3339(now_ms) + "\r\n";
  s += "Device " + std::string(device_id) + "\r\n";
  s += "Each .verimo file in proofs/ is verified with the program: " + exe + " verify --cli <file> <file>.verimo\r\n";
  s += "Without Verimo, " + exe + " verify --cli --evidence <folder> <file>.verimo writes an evidence kit (time stamps, "
       "OpenTimestamps proof, Merkle path); its CHECK.txt lists the commands that check it with openssl and ots.\r\n";
  s += "The signing key is not included (it is encrypted for this user account and bound to this computer).\r\n";
  return s;
}

namespace {

base::Error OsErr(std::string_view op, const std::string& path, int e) {
  return base::Err(std::string(op) + " " + path + ": " + std::strerror(e));
}

// Makes `dir` reachable by its owner alone when it is ours and open to
// others.
void MakePrivate(const std::string& dir) { (void)platform::CloseFolderToOthers(dir, false); }

// Removes a staging folder and whatever a failed write left in it.
void RemoveStaging(const std::string& dir) { platform::RemoveScratchFolder(dir); }

}  // namespace

base::Result<std::string> Export(App& a, std::string_view folder) {
  // A backup holds the settings, every proof and the full path of every
  // sealed file: it is for this account alone. The program's own folder is
  // kept private; a folder the user chose keeps its mode once it exists.
  const std::string dir = folder.empty() ? CertDir() : std::string(folder);
  if (auto s = platform::MakeDirs(dir, 0700); !s) return std::unexpected(s.error());
  if (folder.empty()) MakePrivate(dir);
  store::Store& st = a.Store();
  (void)st.Flush();

  // The index of the archive is written from one snapshot of the database
  // into a private temporary file, record by record (the archive reads it
  // when it is closed): every proof file listed belongs to that snapshot,
  // and the memory used does not grow with the history. It is the index
  // format an older data folder had, so a restored backup is imported.
  std::string index_tmp = base::JoinPath({st.Dir(), ".backup-index-XXXXXX"});
  int ifd = ::mkstemp(index_tmp.data());
  if (ifd < 0) return base::Fail("write " + index_tmp + ": " + std::strerror(errno));
  struct RemoveTmp {
    std::string path;
    ~RemoveTmp() { (void)platform::RemoveFile(path); }
  } remove_tmp{index_tmp};
  struct Listed {
    int64_t created;
    std::string hash;
    bool thumb;
  };
  std::vector<Listed> listed;
  {
    FILE* out = ::fdopen(ifd, "w");
    if (!out) {
      ::close(ifd);
      return base::Fail("write " + index_tmp + ": " + std::strerror(errno));
    }
    bool first = true;
    std::fputc('[', out);
    auto walked = st.ForEachProof([&](const store::Proof& p) {
      base::JsonWriter w;
      p.WriteJson(w);
      if (!first) std::fputc(',', out);
      first = false;
      std::fwrite(w.str().data(), 1, w.str().size(), out);
      // Only names of this form come from the program itself; others are
      // kept out of entry names and paths.
      if (core::IsHashText(p.Hash, core::HexCase::kEither)) listed.push_back({p.Created, p.Hash, p.Thumb});
      return true;
    });
    std::fputs("]\n", out);
    const bool written = std::fflush(out) == 0 && !std::ferror(out);
    std::fclose(out);
    if (!walked) return std::unexpected(walked.error());
    if (!written) return base::Fail("write " + index_tmp + ": " + std::strerror(errno));
  }

  const int64_t now = a.Now();
  const std::string path = base::JoinPath({dir, BackupFileName(now)});
  // libzip writes a temporary file and renames it over its target on close,
  // so a failed export leaves an earlier backup intact. It gives that file
  // the usual mode for new files, so it is written inside a private staging
  // folder, made owner-only there, and only then moved to its place.
  auto made = platform::MakeTempDir(base::JoinPath({dir, ".verimo-backup-"}));
  if (!made) return std::unexpected(made.error());
  const std::string staging = *made;
  struct Cleanup {
    std::string dir;
    ~Cleanup() { RemoveStaging(dir); }
  } cleanup{staging};
  const std::string staged = base::JoinPath({staging, BackupFileName(now)});
  int zerr = 0;
  zip_t* z = zip_open(staged.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  if (z == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string msg = "open " + path + ": " + zip_error_strerror(&e);
    zip_error_fini(&e);
    return base::Fail(msg);
  }

  // The archive lists them as the page does: newest first, equal times by hash.
  std::sort(listed.begin(), listed.end(), [](const Listed& x, const Listed& y) {
    return x.created != y.created ? x.created > y.created : x.hash < y.hash;
  });
  for (const auto& l : listed) {
    AddFile(z, st.ProofPath(l.hash), "proofs/" + l.hash + ".verimo");
    if (l.thumb) AddFile(z, st.ThumbPath(l.hash), "thumbs/" + l.hash + ".jpg");
  }
  listed.clear();
  AddFile(z, index_tmp, "proofs/index.json");
  AddFile(z, base::JoinPath({st.Dir(), store::kSettingsFile}), "settings.json");

  const std::string readme = BackupReadme(now, st.Key().DeviceID());
  if (zip_source_t* src = zip_source_buffer(z, readme.data(), readme.size(), 0)) {
    zip_int64_t idx = zip_file_add(z, "README.txt", src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
    } else {
      zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
      // No time of its own: DOS date and time zero.
      zip_file_set_dostime(z, static_cast<zip_uint64_t>(idx), 0, 0, 0);
    }
  }

  if (zip_close(z) != 0) {
    std::string msg = "write " + path + ": " + zip_strerror(z);
    zip_discard(z);
    return base::Fail(msg);
  }
  if (::chmod(staged.c_str(), 0600) != 0) return base::Fail(OsErr("chmod", path, errno));
  if (auto s = platform::Rename(staged, path); !s) return std::unexpected(s.error());
  return path;
}

}  // namespace verimo::app
