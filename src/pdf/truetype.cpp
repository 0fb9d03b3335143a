/*
 * Reads TrueType fonts, answers glyph and width queries and writes reduced copies for embedding.
 * Parse keeps the whole file in `data_`, checks the table directory and builds the character map
 * and advance list that Glyph and Advance look up. Subset goes back to the raw bytes through
 * table() and glyphRange, so it depends on the checks Parse has made. EmbeddedFont loads the three
 * faces once per process and hands out pointers to them, which the measuring and run-splitting
 * code shares.
 */
#include "pdf/truetype.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <set>

#include "base/strings.h"
#include "pdf/pdf.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace verimo::pdf {
namespace {

// Big-endian read that gives 0 past the end of the data. The parsing loops lean on this: a
// truncated table yields zeros instead of a read out of bounds.
uint16_t u16(std::string_view d, size_t at) {
  if (at + 2 > d.size()) return 0;
  return static_cast<uint16_t>((static_cast<unsigned char>(d[at]) << 8) | static_cast<unsigned char>(d[at + 1]));
}
int16_t s16(std::string_view d, size_t at) { return static_cast<int16_t>(u16(d, at)); }
uint32_t u32(std::string_view d, size_t at) { return (static_cast<uint32_t>(u16(d, at)) << 16) | u16(d, at + 2); }

void put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}
void put32(std::string& out, uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xFFFF);
}
// Overwrites bytes in place without a bounds check; the caller must know that `at` + 1 lies inside
// the string.
void set16(std::string& s, size_t at, uint32_t v) {
  s[at] = static_cast<char>((v >> 8) & 0xFF);
  s[at + 1] = static_cast<char>(v & 0xFF);
}
void set32(std::string& s, size_t at, uint32_t v) {
  set16(s, at, v >> 16);
  set16(s, at + 2, v & 0xFFFF);
}

// Sum of big-endian 32-bit words, wrapping at 2^32. Bytes missing from the last word count as
// zero, so a table has the same sum with or without its padding: 01 02 03 04 05 gives 0x01020304 +
// 0x05000000 = 0x06020304.
uint32_t checksum(std::string_view d) {
  uint32_t sum = 0;
  for (size_t i = 0; i < d.size(); i += 4) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) v = (v << 8) | (i + k < d.size() ? static_cast<unsigned char>(d[i + k]) : 0);
    sum += v;
  }
  return sum;
}

}  // namespace

std::shared_ptr<const TrueType> TrueType::Load(const std::string& path) {
  auto data = platform::ReadFile(path);
  if (!data) return nullptr;
  return Parse(std::move(*data));
}

std::shared_ptr<const TrueType> TrueType::Parse(std::string data) {
  auto t = std::make_shared<TrueType>();
  t->data_ = std::move(data);
  // Taken after the move, so the view refers to the member that lives as long as the font and not
  // to the parameter.
  std::string_view d = t->data_;
  // The header is 12 bytes long. Its version number also sorts out font collections and OpenType
  // files with CFF outlines, which start with other tags.
  if (d.size() < 12 || u32(d, 0) != 0x00010000) return nullptr;
  uint16_t n = u16(d, 4);
  for (uint16_t i = 0; i < n; ++i) {
    size_t rec = 12 + 16 * size_t{i};
    if (rec + 16 > d.size()) return nullptr;
    Table tb{u32(d, rec + 8), u32(d, rec + 12)};
    // Comparing the length with the space left after the offset avoids a sum that could overflow.
    // Once this holds for each table, table() can cut its views without further checks.
    if (tb.offset > d.size() || tb.length > d.size() - tb.offset) return nullptr;
    t->tables_[std::string(d.substr(rec, 4))] = tb;
  }
  for (const char* need : {"head", "hhea", "maxp", "hmtx", "loca", "glyf", "cmap"})
    if (!t->tables_.count(need)) return nullptr;

  std::string_view head = t->table("head"), hhea = t->table("hhea"), maxp = t->table("maxp");
  // Covers the fixed offsets read below, the furthest in hhea being 34 and in maxp 4, and the
  // places in head that Subset overwrites.
  if (head.size() < 54 || hhea.size() < 36 || maxp.size() < 6) return nullptr;
  t->units_per_em_ = u16(head, 18);
  // Both the scaling below and Advance divide by this value.
  if (t->units_per_em_ == 0) return nullptr;
  t->long_loca_ = s16(head, 50) == 1;
  t->num_glyphs_ = u16(maxp, 4);
  // Scales font units to 1/1000 em, cutting towards zero: with 2048 units per em, 1556 becomes 759
  // and -483 becomes -235.
  auto k = [&](int v) { return static_cast<int>(static_cast<int64_t>(v) * 1000 / t->units_per_em_); };
  t->bbox[0] = k(s16(head, 36)), t->bbox[1] = k(s16(head, 38));
  t->bbox[2] = k(s16(head, 40)), t->bbox[3] = k(s16(head, 42));
  t->ascent = k(s16(hhea, 4));
  t->descent = k(s16(hhea, 6));

  std::string_view hmtx = t->table("hmtx");
  // Only the first `metrics` glyphs have an advance of their own, in 4-byte entries; the rest
  // repeat the last one. With 2 metrics and 4 glyphs, advances 600 and 500 become 600, 500, 500,
  // 500.
  size_t metrics = u16(hhea, 34);
  if (metrics == 0) return nullptr;
  uint16_t last = 0;
  for (int g = 0; g < t->num_glyphs_; ++g) {
    if (static_cast<size_t>(g) < metrics) last = u16(hmtx, 4 * static_cast<size_t>(g));
    t->advances_.push_back(last);
  }
  if (std::string_view post = t->table("post"); post.size() >= 16) t->fixed_pitch = u32(post, 12) != 0;

  // Unicode character map: the full-range table (3, 10) when there is one,
  // else the basic-plane one (3, 1) or (0, x).
  std::string_view cmap = t->table("cmap");
  size_t best = 0;
  int best_rank = 0;
  for (uint16_t i = 0, count = u16(cmap, 2); i < count; ++i) {
    size_t rec = 4 + 8 * size_t{i};
    uint16_t platform = u16(cmap, rec), encoding = u16(cmap, rec + 2);
    uint32_t off = u32(cmap, rec + 4);
    // Keeps `best` inside the table, which the substr call after the loop needs.
    if (off >= cmap.size()) continue;
    uint16_t format = u16(cmap, off);
    int rank = 0;
    if (format == 12 && (platform == 3 || platform == 0)) rank = 3;
    else if (format == 4 && platform == 3 && encoding == 1) rank = 2;
    else if (format == 4 && platform == 0) rank = 1;
    // The strict comparison keeps the first of several equally ranked tables; rank 0 means nothing
    // usable was found.
    if (rank > best_rank) best_rank = rank, best = off;
  }
  if (best_rank == 0) return nullptr;
  std::string_view sub = cmap.substr(best);
  if (u16(sub, 0) == 12) {
    uint32_t groups = u32(sub, 12);
    // The size test ends the loop at the real end of the subtable, however large the stated group
    // count is.
    for (uint32_t g = 0; g < groups && 16 + 12 * size_t{g} + 12 <= sub.size(); ++g) {
      size_t at = 16 + 12 * size_t{g};
      // A group maps consecutive characters to consecutive glyphs: with start 0x410 and gid 500,
      // character 0x412 gets glyph 502. Numbers beyond the glyph count are left out, and emplace
      // keeps the first mapping if groups overlap.
      uint32_t start = u32(sub, at), end = u32(sub, at + 4), gid = u32(sub, at + 8);
      if (end < start || end - start > 0x10FFFF) continue;
      for (uint32_t c = start; c <= end; ++c)
        if (gid + (c - start) < static_cast<uint32_t>(t->num_glyphs_))
          t->cmap_.emplace(c, static_cast<uint16_t>(gid + (c - start)));
    }
  } else {
    // The field holds twice the segment count.
    size_t segs = u16(sub, 6) / 2;
    // Four parallel arrays follow each other, with two padding bytes after the first. For 3
    // segments they begin at 14, 22, 28 and 34.
    size_t ends = 14, starts = ends + 2 * segs + 2, deltas = starts + 2 * segs, ranges = deltas + 2 * segs;
    for (size_t s = 0; s < segs; ++s) {
      uint32_t end = u16(sub, ends + 2 * s), start = u16(sub, starts + 2 * s);
      uint16_t delta = u16(sub, deltas + 2 * s), range = u16(sub, ranges + 2 * s);
      // 0xFFFF belongs to the segment that closes the table and is no character. The 32-bit
      // counter can step past an `end` of 0xFFFF, where a 16-bit one would wrap round and never
      // finish.
      for (uint32_t c = start; c <= end && c != 0xFFFF; ++c) {
        uint16_t gid;
        if (range == 0) {
          // The sum is meant to wrap at 65536, which is how a delta moves downwards: 1040 + 65000
          // gives 504.
          gid = static_cast<uint16_t>(c + delta);
        } else {
          // The range offset counts from the position of its own entry in the `ranges` array,
          // hence the `ranges + 2 * s` in front.
          size_t at = ranges + 2 * s + range + 2 * (c - start);
          gid = u16(sub, at);
          // Zero means a missing glyph and must stay zero, so the delta is added to other values
          // only.
          if (gid != 0) gid = static_cast<uint16_t>(gid + delta);
        }
        if (gid != 0 && gid < t->num_glyphs_) t->cmap_.emplace(c, gid);
      }
    }
  }
  // The name a PDF reader shows: the file's PostScript name when it is
  // plain ASCII, else a fixed one.
  t->name = "DejaVuSans";
  // An absent or short name table leaves the fixed name in place, as does one in which no entry
  // passes the tests below.
  if (std::string_view nm = t->table("name"); nm.size() >= 6) {
    size_t strings = u16(nm, 4);
    for (uint16_t i = 0, count = u16(nm, 2); i < count; ++i) {
      size_t rec = 6 + 12 * size_t{i};
      if (u16(nm, rec + 6) != 6) continue;  // PostScript name
      size_t len = u16(nm, rec + 8), off = strings + u16(nm, rec + 10);
      if (off + len > nm.size()) continue;
      std::string v;
      bool wide = u16(nm, rec) == 3;
      // Platform 3 stores UTF-16BE, so the low byte of each pair is taken: 00 44 00 65 gives "De".
      for (size_t b = wide ? 1 : 0; b < len; b += wide ? 2 : 1) v.push_back(nm[off + b]);
      bool ok = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      });
      if (ok) {
        t->name = v;
        break;
      }
    }
  }
  return t;
}

// The view points into `data_` and is valid while the font lives. An unknown tag gives an empty
// view, so the size tests on optional tables in Parse also cover their absence.
std::string_view TrueType::table(const std::string& tag) const {
  auto it = tables_.find(tag);
  if (it == tables_.end()) return {};
  return std::string_view(data_).substr(it->second.offset, it->second.length);
}

uint16_t TrueType::Glyph(char32_t cp) const {
  auto it = cmap_.find(cp);
  return it == cmap_.end() ? 0 : it->second;
}

int TrueType::Advance(uint16_t gid) const {
  if (gid >= advances_.size()) return 0;
  return static_cast<int>(static_cast<int64_t>(advances_[gid]) * 1000 / units_per_em_);
}

// A glyph ends where the next one starts, so loca has one entry more than there are glyphs. The
// short form stores half offsets: 150 means byte 300. Equal ends are valid and mean a glyph
// without an outline, such as a space.
bool TrueType::glyphRange(uint16_t gid, uint32_t& begin, uint32_t& end) const {
  std::string_view loca = table("loca");
  if (gid >= num_glyphs_) return false;
  if (long_loca_) {
    begin = u32(loca, 4 * size_t{gid}), end = u32(loca, 4 * size_t{gid} + 4);
  } else {
    begin = 2u * u16(loca, 2 * size_t{gid}), end = 2u * u16(loca, 2 * size_t{gid} + 2);
  }
  return begin <= end && end <= table("glyf").size();
}

std::string TrueType::Subset(const std::vector<uint16_t>& used) const {
  std::string_view glyf = table("glyf");
  // The glyphs to keep: the missing glyph, the used ones and every part of
  // a composite glyph among them.
  std::set<uint16_t> keep{0};
  // Work list of glyphs still to visit. Duplicates do no harm, and `keep` stops a composite that
  // refers back to itself from looping.
  std::vector<uint16_t> todo(used.begin(), used.end());
  while (!todo.empty()) {
    uint16_t g = todo.back();
    todo.pop_back();
    if (!keep.insert(g).second) continue;
    uint32_t b = 0, e = 0;
    // A negative contour count marks a composite glyph; simple ones have no parts to follow. The
    // glyph header takes 10 bytes, after which the part records start.
    if (!glyphRange(g, b, e) || e - b < 10 || s16(glyf, b) >= 0) continue;
    size_t at = b + 10;
    for (;;) {
      if (at + 4 > e) break;
      uint16_t flags = u16(glyf, at), part = u16(glyf, at + 2);
      if (!keep.count(part)) todo.push_back(part);
      // A part record varies in length with its flags: 4 bytes for flags and glyph number, 4 or 2
      // for the arguments, then 2, 4 or 8 for an optional scale. Flags 0x29 make 4 + 4 + 2 = 10
      // bytes, and bit 0x20 says that another record follows.
      at += 4 + ((flags & 0x1) ? 4 : 2);
      if (flags & 0x8) at += 2;
      else if (flags & 0x40) at += 4;
      else if (flags & 0x80) at += 8;
      if (!(flags & 0x20)) break;
    }
  }

  std::string new_glyf, new_loca;
  // Dropped glyphs get an offset but no bytes, which keeps the numbering. If glyph 0 has 50 bytes,
  // glyph 1 is dropped and glyph 2 has 20, loca reads 0, 52, 52, 72, the sizes being padded to
  // multiples of four.
  for (int g = 0; g < num_glyphs_; ++g) {
    put32(new_loca, static_cast<uint32_t>(new_glyf.size()));
    uint32_t b = 0, e = 0;
    if (keep.count(static_cast<uint16_t>(g)) && glyphRange(static_cast<uint16_t>(g), b, e)) {
      new_glyf.append(glyf.substr(b, e - b));
      while (new_glyf.size() % 4) new_glyf.push_back('\0');
    }
  }
  put32(new_loca, static_cast<uint32_t>(new_glyf.size()));

  std::string head(table("head"));
  set32(head, 8, 0);   // checkSumAdjustment, set below
  // new_loca holds full 32-bit offsets whatever the source used, so the format field has to say
  // so.
  set16(head, 50, 1);  // long offsets in loca
  std::map<std::string, std::string> out;
  out["head"] = head;
  out["loca"] = new_loca;
  out["glyf"] = new_glyf;
  // hmtx and hhea can be copied as they are because glyph numbers do not change. The last three
  // serve hinting and may be absent. No cmap is written, since text addresses glyphs by number.
  for (const char* tag : {"hhea", "maxp", "hmtx", "cvt ", "fpgm", "prep"})
    if (tables_.count(tag)) out[tag] = std::string(table(tag));

  // Table directory, tables in tag order (as std::map keeps them).
  const uint16_t n = static_cast<uint16_t>(out.size());
  // The header's search fields come from the largest power of two not above n. With 9 tables,
  // power is 8 and log2 is 3, so the fields are 128, 3 and 16.
  uint16_t power = 1, log2 = 0;
  while (power * 2 <= n) power = static_cast<uint16_t>(power * 2), ++log2;
  std::string file;
  put32(file, 0x00010000);
  put16(file, n);
  put16(file, power * 16u);
  put16(file, log2);
  put16(file, n * 16u - power * 16u);
  // Table data starts right after the 12-byte header and the 16-byte directory entries. `body` is
  // padded to four bytes after each table, so each offset written below is aligned.
  size_t offset = 12 + 16 * size_t{n};
  std::string body;
  size_t head_at = 0;
  for (const auto& [tag, bytes] : out) {
    file += tag;
    put32(file, checksum(bytes));
    put32(file, static_cast<uint32_t>(offset + body.size()));
    put32(file, static_cast<uint32_t>(bytes.size()));
    if (tag == "head") head_at = offset + body.size();
    body += bytes;
    while (body.size() % 4) body.push_back('\0');
  }
  file += body;
  // Has to come last: the sum covers the finished file while the adjustment field is still zero.
  // Filling in the difference makes the whole file add up to 0xB1B0AFBA.
  set32(file, head_at + 8, 0xB1B0AFBAu - checksum(file));
  return file;
}

// The static array owns the fonts, so the returned pointer stays good for later calls and callers
// do not free it. call_once makes simultaneous first calls wait for one search; a font installed
// afterwards is not noticed until the process restarts.
const TrueType* EmbeddedFont(int font) {
  static std::once_flag once;
  static std::array<std::shared_ptr<const TrueType>, 3> fonts;
  std::call_once(once, [] {
    // Debian's fonts-dejavu-core puts them in /usr/share/fonts/truetype/dejavu;
    // other systems and a user's own copy use the other usual folders.
    const std::vector<std::string> dirs = platform::FontDirs();
    // The order must match the Font enum, whose values index this list and `fonts`.
    const char* files[3] = {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSansMono.ttf"};
    for (size_t i = 0; i < 3; ++i) {
      for (const auto& d : dirs) {
        for (const char* sub : {"/truetype/dejavu/", "/dejavu/", "/TTF/", "/"}) {
          // Load gives null for a missing or unusable file alike, so the search simply moves on to
          // the next place. Each face is searched for separately: they may come from different
          // folders, and one that is missing leaves the others usable.
          if (auto f = TrueType::Load(d + sub + files[i])) {
            fonts[i] = std::move(f);
            break;
          }
        }
        // The break above leaves just the subfolder loop; this one stops the walk through the
        // folders.
        if (fonts[i]) break;
      }
    }
  });
  if (font < 0 || font > 2) return nullptr;
  return fonts[static_cast<size_t>(font)].get();
}

}  // namespace verimo::pdf
