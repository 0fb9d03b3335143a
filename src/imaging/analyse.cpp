/*
 * Turns an encoded picture, from memory or from a file, into a JPEG thumbnail and a visual
 * fingerprint. The decoder pushes rows into a sink that shrinks them as they come, so no full-size
 * picture is collected here. The small image is then oriented by the EXIF value, encoded and
 * fingerprinted. The first step that fails ends the work with its error.
 */
#include "base/posix_io.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/regular_file.h"
#include "imaging/codecs.h"
#include "imaging/exif.h"
#include "imaging/image.h"
#include "imaging/imaging.h"
#include "imaging/visual_fingerprint.h"

namespace verimo::imaging {

namespace {

constexpr int kThumbQuality = 85;

// Shrinks the decoded rows straight into the thumbnail.
class ThumbSink final : public RowSink {
 public:
  // An exception may not leave a noexcept method, so a failed allocation becomes false, which the
  // decoder reports as an error.
  bool Begin(int width, int height) noexcept override {
    try {
      const Size s = thumbSize(width, height);
      resizer_.emplace(width, height, s.w, s.h);
      return true;
    } catch (...) {
      return false;
    }
  }
  // Lets a decoder skip handing over rows the resizer has no use for.
  bool NeedsRow(int y) const noexcept override { return resizer_ && resizer_->NeedsRow(y); }
  void Row(int y, const void* row, RowFormat format) noexcept override {
    if (resizer_) resizer_->AddRow(y, row, format);
  }
  // Empty when no picture began, which the encoder then refuses.
  Image Finish() const { return resizer_ ? resizer_->Finish() : Image{}; }

 private:
  std::optional<Resizer> resizer_;
};

std::string SysError(const char* op, const std::string& path, int err) {
  // The shape of the usual "open <path>: <reason>" messages, reason in lower case.
  std::string reason = std::strerror(err);
  // Lowers the first letter only when no second capital follows, so a leading abbreviation keeps
  // its case.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' && !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return std::string(op) + " " + path + ": " + reason;
}

// Closes the descriptor on every way out of FromFile.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

base::Result<Result> Analyse(std::span<const std::uint8_t> data) {
  ThumbSink sink;
  if (auto ok = Decode(data, sink); !ok) return base::Fail(ok.error());
  // Orientation is read from the original bytes, as the sink receives only pixels. It is applied
  // before encoding and fingerprinting so that both describe the same upright picture.
  Image thumb = orient(sink.Finish(), exifOrientation(data));
  auto jpeg = EncodeJpeg(thumb, kThumbQuality);
  if (!jpeg) return base::Fail(jpeg.error());
  Result r;
  r.ThumbJPEG = std::move(*jpeg);
  r.VFP = VisualFingerprint(thumb);
  return r;
}

base::Result<Result> Analyse(std::string_view data) {
  return Analyse(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

base::Result<Result> FromFile(const std::string& path) {
  auto opened = base::OpenRegular(path);
  if (!opened) return std::unexpected(opened.error());
  Fd f{*opened};
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return base::Fail(SysError("stat", path, errno));
  if (st.st_size > kMaxFileBytes) return base::Fail("image too large for preview");
  std::string data;
  // The size is only a hint: the file may change while it is read.
  data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before it delivered anything; try again.
      if (errno == EINTR) continue;
      return base::Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // Checked again after each block because the file may have grown since fstat; `data` passes
    // the limit by at most one buffer.
    if (static_cast<std::int64_t>(data.size()) > kMaxFileBytes) return base::Fail("image too large for preview");
  }
  return Analyse(std::string_view(data));
}

}  // namespace verimo::imaging
