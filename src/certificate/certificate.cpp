#include "certificate/certificate.h"

#include <utf8proc.h>

#include <algorithm>

#include "base/strings.h"
#include "base/version.h"
#include "i18n/i18n.h"
#include "qr/qr.h"

namespace verimo::certificate {
namespace {

using pdf::Color;
using pdf::kBold;
using pdf::kMono;
using pdf::kRegular;
using pdf::Page;
using pdf::Point;

struct Palette {
  Color ink = pdf::Hex("#0B0D12");
  Color slate = pdf::Hex("#1A1D26");
  Color accent = pdf::Hex("#FF473E");
  Color white = pdf::Hex("#FFFFFF");
  Color muted = pdf::Hex("#6B7180");
  Color faint = pdf::Hex("#9AA0AC");
  Color rule = pdf::Hex("#E4E6EB");
  Color panel = pdf::Hex("#F5F6F8");
  Color amber = pdf::Hex("#E8A33A");
  Color mist = pdf::Hex("#C9CED8");
  Color iconLines = pdf::Hex("#8D9097");
};
const Palette& colours() {
  static const Palette p;
  return p;
}

constexpr double kPageW = 595.28, kPageH = 841.89;
constexpr double kLeft = 48, kRight = 547.28;
constexpr double kBottomRule = 801.89;
// Content ends a little above the bottom rule; what would run further goes
// on to a continuation page, whose content starts at kContinuationTop.
constexpr double kContentEnd = kBottomRule - 4;
constexpr double kContinuationTop = 48;
// Positions are sums of many decimals: a block that ends exactly at the
// content's end may come out a few ulps beyond it, and must still fit.
constexpr double kSlack = 1e-6;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// The first `n` code points of `s`.
std::string prefix(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += pdf::DecodeRune(s, i).len;
  return std::string(s.substr(0, i));
}

// `s` shortened at its end, with an ellipsis appended, to fit `max_width`.
std::string cutEnd(int font, std::string_view s, double size, double max_width) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size(); i += pdf::DecodeRune(s, i).len) starts.push_back(i);
  size_t keep = starts.size();
  std::string out = std::string(s) + std::string(kEllipsis);
  while (keep > 0 && pdf::Width(font, out, size) > max_width) {
    --keep;
    out = std::string(s.substr(0, starts[keep])) + std::string(kEllipsis);
  }
  return out;
}

// `s` when it fits into `max_width`, else cut as cutEnd does.
std::string fitEnd(int font, std::string_view s, double size, double max_width) {
  if (pdf::Width(font, s, size) <= max_width) return std::string(s);
  return cutEnd(font, s, size, max_width);
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += pdf::DecodeRune(s, i).len;
  return n;
}

std::string upper(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    pdf::Rune r = pdf::DecodeRune(s, i);
    auto cp = static_cast<utf8proc_int32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r.cp)));
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    i += r.len;
  }
  return out;
}

// The host (and port) of `url`, without scheme, path or user name.
std::string hostOf(std::string_view s) {
  if (size_t p = s.find("://"); p != std::string_view::npos) s.remove_prefix(p + 3);
  s = s.substr(0, s.find_first_of("/?#"));
  if (size_t at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  return std::string(s);
}

bool loopbackHost(std::string_view host) {
  // A bracketed IPv6 address keeps its port outside the brackets.
  if (base::HasPrefix(host, "[")) {
    host.remove_prefix(1);
    host = host.substr(0, host.find(']'));
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    host = host.substr(0, colon);
  }
  std::string h = base::AsciiLower(host);
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty() || h == "localhost" || base::HasSuffix(h, ".localhost")) return true;
  if (h == "::1" || h == "::" || h == "0:0:0:0:0:0:0:1" || h == "0.0.0.0") return true;
  if (base::HasPrefix(h, "::ffff:")) h.erase(0, 7);
  // A dotted IPv4 address in 127.0.0.0/8; a host name may begin with "127." too.
  int parts = 0;
  for (std::string_view rest = h; parts < 5;) {
    std::string_view part = rest.substr(0, rest.find('.'));
    if (part.empty() || part.size() > 3 || !std::ranges::all_of(part, [](char ch) { return ch >= '0' && ch <= '9'; }))
      return false;
    ++parts;
    if (part.size() == rest.size()) break;
    rest.remove_prefix(part.size() + 1);
  }
  return parts == 4 && base::HasPrefix(h, "127.");
}

// The chain a network identifier belongs to, as people name it.
std::string chainName(std::string_view n) {
  if (n == "casper-test") return "Casper Testnet";
  if (base::HasPrefix(n, "casper")) return "Casper";
  if (base::HasPrefix(n, "bitcoin")) return "Bitcoin";
  return std::string(n);
}

std::string networkLabel(std::string_view n) {
  if (n == "casper") return "Casper Mainnet (casper)";
  if (n == "casper-test") return "Casper Testnet (casper-test)";
  return std::string(n);
}

struct Row {
  std::string key;
  std::string value;
  bool mono = false;
  std::string link;
};

// The verification block, measured before it is placed.
struct VerifyBlock {
  qr::Matrix symbol;  // empty when the link cannot be encoded
  std::string heading, headingEnglish;
  std::vector<std::string> linkLines, footer, footerEnglish;
  double height = 0;  // from the block's top to the bottom of its lowest ink
};

constexpr double kQrX = 435.28, kQrSide = 112;
// Text without a QR symbol beside it may use the whole width.
constexpr double kWideText = kRight - kLeft;

class Layouter {
 public:
  Layouter(const CertData& d, int64_t now_ms) : d_(d), now_(now_ms), lang_(i18n::Norm(d.Lang)) {}

  pdf::Doc Run() {
    pdf::Doc doc;
    doc_ = &doc;
    doc.CreatedMs = now_;
    doc.Title = T("cert.title") + " \xE2\x80\x93 " + prefix(d_.Hash, 12);
    doc.Author = "Verimo";
    doc.Subject = d_.Hash;
    p_ = &doc.AddPage(kPageW, kPageH);
    header();
    badge();
    double u = filePanel() + 18;
    std::vector<MeasuredRow> facts = measureRows();
    VerifyBlock block = measureVerification();
    u = drawFacts(u, facts, rowPadding(u, facts, block));
    drawVerification(std::max(u + 16, 665.89), block);
    bottom();
    return doc;
  }

 private:
  std::string T(std::string_view key, std::initializer_list<std::string_view> pairs = {}) const {
    return i18n::T(lang_, key, pairs);
  }
  // The English repeat of a key; empty for English certificates.
  std::string english(std::string_view key) const {
    if (lang_ == "en") return "";
    return i18n::T("en", key);
  }

  void header() {
    const auto& c = colours();
    p_->Rect(0, 0, kPageW, 112, c.ink);
    DrawIcon(*p_, 48, 28, 56);
    p_->Text(kBold, "Verimo", 118, 54, 23, c.white);
    p_->Text(kRegular, T("cert.title"), 118, 76, 13, c.mist);
    if (auto en = english("cert.title"); !en.empty()) p_->Text(kRegular, en, 118, 92, 9, c.faint);
    // The issuer is the seal server that holds the record, by the address
    // people reach it at; the program that drew the page is no party to it.
    const std::string issuer = d_.Issuer.empty() ? hostOf(d_.VerifyURL) : d_.Issuer;
    constexpr double kIssuerWidth = 200;
    if (!issuer.empty()) {
      const std::string first = d_.IssuerName.empty() ? issuer : d_.IssuerName;
      std::string second = T("cert.issuer");
      if (!d_.IssuerName.empty()) second += " " + issuer;
      p_->TextRight(kBold, fitEnd(kBold, first, 10, kIssuerWidth), kRight, 54, 10, c.white);
      p_->TextRight(kRegular, fitEnd(kRegular, second, 9, kIssuerWidth), kRight, 70, 9, c.faint);
    }
    p_->Rect(0, 112, kPageW, 3, c.accent);
  }

  // The headline's kind: the strongest checked evidence, or for a record
  // without any, what its status allows.
  std::string headline() const {
    if (!d_.Headline.empty()) return d_.Headline;
    if (d_.Status == "anchored") return "anchor";
    if (d_.Status == "test") return "test";
    return "server";
  }

  void badge() {
    const auto& c = colours();
    const std::string kind = headline();
    Color colour = c.amber;
    bool check = true;
    std::string key = kind == "bitcoin"   ? "cert.h.bitcoin"
                      : kind == "anchor"  ? "cert.h.anchor"
                      : kind == "rfc3161" ? "cert.h.rfc3161"
                      : kind == "test"    ? "cert.h.test"
                                          : "cert.h.server";
    std::string title, sub;
    const std::string sealed = T("cert.sealedAt") + " " + i18n::DateTime(lang_, d_.ProvenAt ? d_.ProvenAt : d_.SealedAt);
    if (kind == "bitcoin") {
      colour = c.accent;
      title = T(key);
      sub = T("cert.block") + " " + group(d_.BitcoinHeight, lang_);
      if (d_.ProvenAt) sub += " \xC2\xB7 " + i18n::DateTime(lang_, d_.ProvenAt);
    } else if (kind == "anchor") {
      colour = c.accent;
      title = T(key, {"network", chainName(d_.Network)});
      if (d_.BlockHeight > 0) {
        sub = T("cert.block") + " " + group(d_.BlockHeight, lang_);
        if (d_.AnchoredAt != 0) sub += " \xC2\xB7 " + i18n::DateTime(lang_, d_.AnchoredAt);
      } else {
        sub = sealed;
      }
    } else if (kind == "rfc3161") {
      colour = c.accent;
      title = T(key);
      sub = d_.HeadlineDetail;
      if (d_.ProvenAt) sub += (sub.empty() ? "" : " \xC2\xB7 ") + i18n::DateTime(lang_, d_.ProvenAt);
    } else if (kind == "test") {
      // The test network's final state: sealed, never anchored.
      title = T(key);
      sub = sealed;
    } else {
      key = "cert.h.server";
      check = false;
      title = T(key);
      sub = sealed;
    }
    seal(*p_, check, 68, 162, 20, colour);
    // A long title in some languages is set smaller rather than run off the page.
    constexpr double kTitleWidth = kRight - 100;
    double size = 17;
    while (size > 11 && pdf::Width(kBold, title, size) > kTitleWidth) size -= 0.5;
    p_->Text(kBold, title, 100, 158, size, c.ink);
    p_->Text(kRegular, fitEnd(kRegular, sub, 10, kTitleWidth), 100, 174, 10, c.muted);
    if (auto en = english(key); !en.empty()) {
      if (kind == "anchor") en = i18n::T("en", key, {"network", chainName(d_.Network)});
      p_->Text(kRegular, fitEnd(kRegular, en, 8, kTitleWidth), 100, 187, 8, c.faint);
    }
  }

  // Returns the panel's bottom edge.
  double filePanel() {
    const auto& c = colours();
    constexpr double kTop = 206, kBox = 112;
    double tw = 0, th = 0;
    pdf::ImageSize px;
    bool thumb = false;
    if (!d_.ThumbJPEG.empty()) {
      if (auto sz = pdf::JPEGSize(d_.ThumbJPEG); sz && sz->w >= 1 && sz->h >= 1) {
        thumb = true;
        px = *sz;
        if (px.w < px.h) {
          th = kBox;
          tw = px.w * kBox / px.h;
        } else {
          tw = kBox;
          th = px.h * kBox / px.w;
        }
      }
    }
    double k = thumb ? 467.28 - (16 + tw) : 467.28;

    std::string name = d_.Name.empty() ? prefix(d_.Hash, 16) + std::string(kEllipsis) : d_.Name;
    std::vector<std::string> nameLines = pdf::Wrap(kBold, name, 15, k);
    if (nameLines.size() > 2) {
      std::string rest;
      for (size_t i = 1; i < nameLines.size(); ++i) rest += nameLines[i];
      nameLines.resize(2);
      nameLines[1] = ellipsize(kBold, rest, 15, k);
    }

    std::string meta = d_.CategoryLabel;
    if (d_.Files > 0) meta += " \xC2\xB7 " + T("cert.files", {"n", std::to_string(d_.Files)});
    meta += " \xC2\xB7 " + i18n::Size(lang_, d_.Size);
    if (!d_.Mime.empty() && d_.Files == 0) meta += " \xC2\xB7 " + d_.Mime;
    std::vector<std::string> metaLines = pdf::Wrap(kRegular, meta, 9.5, k);

    std::vector<std::string> labelLines;
    if (!d_.Label.empty())
      labelLines = pdf::Wrap(kRegular, "\xE2\x80\x9C" + d_.Label + "\xE2\x80\x9D", 10, k);
    // The panel ends above the foot of the page: a label longer than the
    // room left is cut, its last line ending in an ellipsis.
    const double labelTop = kTop + 30 + 18.0 * nameLines.size() + 13.0 * metaLines.size() + 8 + 4;
    const size_t room = static_cast<size_t>(std::max(0.0, (kContentEnd + kSlack - labelTop) / 13.0));
    if (labelLines.size() > room) {
      labelLines.resize(room);
      if (room > 0) labelLines.back() = cutEnd(kRegular, labelLines.back(), 10, k);
    }

    double n = 30 + 18.0 * nameLines.size() + 13.0 * metaLines.size() + 8;
    if (!d_.Label.empty()) n += 13.0 * labelLines.size() + 4;
    if (thumb) n = std::max(n, 28 + th);
    p_->RoundRect(c.panel, std::nullopt, kLeft, kTop, 499.28, n, 10, 0);

    p_->Text(kBold, upper(T("cert.file") + " (" + T("cert.local") + ")"), 64, 226, 7.5, c.muted);
    double y = 246;
    for (const auto& l : nameLines) {
      p_->Text(kBold, l, 64, y, 15, c.ink);
      y += 18;
    }
    for (const auto& l : metaLines) {
      p_->Text(kRegular, l, 64, y, 9.5, c.muted);
      y += 13;
    }
    y += 4;
    for (const auto& l : labelLines) {
      p_->Text(kRegular, l, 64, y, 10, c.ink);
      y += 13;
    }

    if (thumb) {
      double x = 533.28 - tw, top = kTop + (n - th) / 2;
      p_->Image(*doc_, d_.ThumbJPEG, px.w, px.h, x, top, tw, th);
      p_->op("q");
      p_->Stroke(c.rule);
      p_->LineWidth(0.8);
      p_->op(pdf::ff(x) + " " + pdf::ff(p_->Y(top + th)) + " " + pdf::ff(tw) + " " + pdf::ff(th) + " re S Q");
    }
    return kTop + n;
  }

  std::string signerText() const {
    if (d_.SignerName.empty()) return "\xE2\x80\x93";
    std::string s = d_.SignerName;
    if (!d_.SignerDomain.empty()) s += " \xE2\x80\x93 " + d_.SignerDomain;
    const bool verified = d_.SignerVerified && !d_.SignerDomain.empty();
    if (d_.SignerAt > 0) {
      const std::string date = i18n::DateTime(lang_, d_.SignerAt);
      s += "\n" + T(verified ? "cert.signer.verified" : "cert.signer.declared", {"date", date});
    } else {
      s += " (" + T(verified ? "signer.verified" : "signer.self") + ")";
    }
    if (d_.SignerLate) s += "\n" + T("cert.signer.late");
    return s;
  }

  // The package's files, one line each; those that do not fit are counted.
  std::string membersText() const {
    std::string v;
    const size_t listed = std::min(d_.Members.size(), kMaxListedMembers);
    for (size_t i = 0; i < listed; ++i) {
      const auto& m = d_.Members[i];
      const std::string size = " \xC2\xB7 " + i18n::Size(lang_, m.Size);
      const double room = 367.28 - pdf::Width(kRegular, size, 9.5);
      v += (v.empty() ? "" : "\n") + ellipsize(kRegular, m.Path, 9.5, room) + size;
    }
    const int64_t more = static_cast<int64_t>(d_.Files) - static_cast<int64_t>(listed);
    if (more > 0 && listed > 0) v += "\n" + T("cert.moreFiles", {"n", group(more, lang_)});
    return v;
  }

  // The network row; for a seal on the test network it also says, once,
  // what the badge's "not anchored" means.
  std::string networkText(const std::string& pending) const {
    std::string v = d_.Network.empty() ? pending : networkLabel(d_.Network);
    if (headline() == "test") v += "\n" + T("status.testNet.why");
    return v;
  }

  // The fact rows. Each fact appears once: the block and the network of an
  // anchoring are in the headline and the evidence, and the chunk root
  // only when it is not the hash itself.
  std::vector<Row> rows() const {
    const std::string pending = T("cert.pending");
    auto orPending = [&](const std::string& v) { return v.empty() ? pending : v; };
    std::vector<Row> r = {{"cert.hash", d_.Hash, true, ""}};
    if (!d_.ChunkRoot.empty() && !base::EqualFoldAscii(d_.ChunkRoot, d_.Hash))
      r.push_back({"cert.chunk", d_.ChunkRoot, true, ""});
    const std::string captured = i18n::DateTime(lang_, d_.SealedAt);
    if (d_.ProvenAt > 0)
      r.push_back({"cert.proven",
                   i18n::DateTime(lang_, d_.ProvenAt) + "\n" + T("ev.device_clock.claim", {"time", captured}), false, ""});
    else
      r.push_back({"cert.captured", captured, false, ""});
    r.push_back({"cert.signer", signerText(), false, ""});
    r.push_back({"cert.device", d_.DeviceID, true, ""});
    if (!d_.Evidence.empty()) {
      std::string v;
      for (const auto& e : d_.Evidence) v += (v.empty() ? "" : "\n") + e;
      r.push_back({"cert.evidence", v, false, ""});
    }
    const std::string kind = headline();
    if (kind == "test") {
      // Never anchored: no rows wait for an anchoring.
      r.push_back({"cert.network", networkText(pending), false, ""});
    } else {
      if (kind != "anchor") r.push_back({"cert.network", networkText(pending), false, ""});
      r.push_back({"cert.tx", orPending(d_.TxHash), !d_.TxHash.empty(), d_.TxURL});
      r.push_back({"cert.root", orPending(d_.Root), !d_.Root.empty(), ""});
    }
    if (d_.Files > 0 && !d_.Members.empty()) r.push_back({"cert.members", membersText(), false, ""});
    std::vector<std::string> versions;
    if (d_.Prev.size() >= 16)
      versions.push_back(T("cert.versionOf", {"hash", prefix(d_.Prev, 16) + std::string(kEllipsis)}));
    for (const auto& h : d_.Next)
      if (h.size() >= 16) versions.push_back(T("cert.newer", {"hash", prefix(h, 16) + std::string(kEllipsis)}));
    if (!versions.empty()) {
      std::string v;
      for (const auto& l : versions) v += (v.empty() ? "" : "\n") + l;
      r.push_back({"cert.versions", v, false, ""});
    }
    return r;
  }

  struct MeasuredRow {
    Row row;
    int font = kRegular;
    double size = 9.5;
    std::vector<std::string> lines;
    std::string english;  // the label's English repeat; empty when none
    double height = 0;    // 12 per line, at least 22 with a repeat
  };

  std::vector<MeasuredRow> measureRows() const {
    std::vector<MeasuredRow> out;
    for (Row& row : rows()) {
      MeasuredRow m;
      m.font = row.mono ? kMono : kRegular;
      m.size = row.mono ? 8.6 : 9.5;
      m.lines = pdf::Wrap(m.font, row.value, m.size, 367.28);
      m.english = english(row.key);
      m.height = 12.0 * m.lines.size();
      if (!m.english.empty()) m.height = std::max(m.height, 22.0);
      m.row = std::move(row);
      out.push_back(std::move(m));
    }
    return out;
  }

  // The gap below each row: 10 points, or less (down to 7) when that keeps
  // the rows and the verification block on the first page.
  double rowPadding(double u, const std::vector<MeasuredRow>& rows, const VerifyBlock& block) const {
    constexpr double kPad = 10, kMinPad = 7;
    if (rows.empty()) return kPad;
    double end = u;
    for (const auto& r : rows) end += r.height + kPad;
    double overflow = end + 16 + block.height - kContentEnd;
    if (overflow <= kSlack) return kPad;
    double pad = kPad - overflow / static_cast<double>(rows.size());
    return pad >= kMinPad ? pad : kPad;
  }

  // Draws the fact rows from `u` down; returns the position after the last.
  // A row that would run into the foot of the page moves to a new page; a
  // row taller than a whole page is split between pages by lines.
  double drawFacts(double u, const std::vector<MeasuredRow>& rows, double pad) {
    const auto& c = colours();
    for (const MeasuredRow& m : rows) {
      size_t i = 0;
      bool first = true;
      while (first || i < m.lines.size()) {
        double minHeight = first && !m.english.empty() ? 22 : 0;
        auto height = [&](size_t lines) { return std::max(12.0 * static_cast<double>(lines), minHeight) + pad; };
        size_t take = m.lines.size() - i;
        if (u + height(take) > kContentEnd + kSlack) {
          size_t fit = 0;
          while (fit < take && u + height(fit + 1) <= kContentEnd + kSlack) ++fit;
          // A row that fits on a page of its own moves there whole; a taller
          // one fills this page first.
          bool fitsFresh = kContinuationTop + height(take) <= kContentEnd + kSlack;
          if ((fit == 0 || fitsFresh) && u > kContinuationTop) {
            p_->Line(kLeft, u, kRight, u, c.rule, 0.6);
            newPage();
            u = kContinuationTop;
            continue;
          }
          take = std::max<size_t>(fit, 1);
        }
        double x = std::max(12.0 * take, minHeight);
        p_->Line(kLeft, u, kRight, u, c.rule, 0.6);
        if (first) {
          p_->Text(kBold, T(m.row.key), kLeft, u + 14, 8.3, c.ink);
          if (!m.english.empty()) p_->Text(kRegular, m.english, kLeft, u + 24, 7, c.faint);
        }
        double y = u + 14;
        for (size_t k = i; k < i + take; ++k) {
          p_->Text(m.font, m.lines[k], 180, y, m.size, c.ink);
          y += 12;
        }
        if (safeLink(m.row.link)) p_->Link(180, u + 4, kRight, u + x + 8, m.row.link);
        u += x + pad;
        i += take;
        first = false;
      }
    }
    p_->Line(kLeft, u, kRight, u, c.rule, 0.6);
    return u;
  }

  VerifyBlock measureVerification() const {
    VerifyBlock b;
    const std::string url = shownLink();
    if (url.empty()) {
      // Nobody else can open a link to this computer: the block says how
      // the proof is checked without it.
      b.heading = T("cert.check");
      b.headingEnglish = english("cert.check");
      b.footer = pdf::Wrap(kRegular, T("cert.checkLocal"), 9, kWideText);
      if (auto en = english("cert.checkLocal"); !en.empty()) b.footerEnglish = pdf::Wrap(kRegular, en, 7.5, kWideText);
    } else {
      if (auto sym = qr::Encode(url)) b.symbol = std::move(*sym);
      b.heading = T("cert.verify");
      b.headingEnglish = english("cert.verify");
      b.linkLines = pdf::Wrap(kRegular, url, 9.5, 363.28);
      b.footer = pdf::Wrap(kRegular, T("cert.footer"), 9, 363.28);
      if (auto en = english("cert.footer"); !en.empty()) b.footerEnglish = pdf::Wrap(kRegular, en, 7.5, 363.28);
    }
    // Down to the last baseline plus the descenders.
    double last = 30 + 12.0 * b.linkLines.size() + 6 + 11.5 * (static_cast<double>(b.footer.size()) - 1);
    if (!b.footerEnglish.empty()) last += 11.5 + 10.0 * (b.footerEnglish.size() - 1);
    b.height = std::max(b.symbol.empty() ? 0.0 : kQrSide, last + 3);
    return b;
  }

  // The QR symbol, the link and the explanation from `v` down; on a new page
  // when the block would run into the foot of the page.
  void drawVerification(double v, const VerifyBlock& b) {
    const auto& c = colours();
    const std::string url = shownLink();
    if (v + b.height > kContentEnd + kSlack && v > kContinuationTop) {
      newPage();
      v = kContinuationTop;
    }

    if (!b.symbol.empty()) {
      p_->Rect(kQrX, v, kQrSide, kQrSide, c.white);
      int n = static_cast<int>(b.symbol.size());
      double m = kQrSide / (n + 2);
      p_->Fill(c.ink);
      for (int k = 0; k < n; ++k) {
        const auto& row = b.symbol[k];
        for (int a = 0; a < n;) {
          if (!row[a]) {
            ++a;
            continue;
          }
          int e = a;
          while (e < n && row[e]) ++e;
          double x = kQrX + m * (a + 1), top = v + m * (k + 1), h = m + 0.02;
          p_->op(pdf::ff(x) + " " + pdf::ff(p_->Y(top + h)) + " " + pdf::ff(m * (e - a)) + " " + pdf::ff(h) + " re");
          a = e;
        }
      }
      p_->op("f");
      if (safeLink(url)) p_->Link(kQrX, v, kQrX + kQrSide, v + kQrSide, url);
    }

    p_->Text(kBold, b.heading, kLeft, v + 14, 12, c.ink);
    if (!b.headingEnglish.empty())
      p_->Text(kRegular, b.headingEnglish, kLeft + pdf::Width(kBold, b.heading, 12) + 8, v + 14, 8, c.faint);

    double y = v + 30;
    for (const auto& l : b.linkLines) {
      p_->Text(kRegular, l, kLeft, y, 9.5, c.accent);
      y += 12;
    }
    if (!b.linkLines.empty() && safeLink(url))
      p_->Link(kLeft, v + 18, 411.28, v + 22 + 12.0 * b.linkLines.size(), url);

    y += 6;
    for (const auto& l : b.footer) {
      p_->Text(kRegular, l, kLeft, y, 9, c.muted);
      y += 11.5;
    }
    for (const auto& l : b.footerEnglish) {
      p_->Text(kRegular, l, kLeft, y, 7.5, c.faint);
      y += 10;
    }
  }

  // The verification link when others can follow it; empty otherwise.
  std::string shownLink() const { return LocalLink(d_.VerifyURL) ? std::string() : d_.VerifyURL; }

  void newPage() { p_ = &doc_->AddPage(kPageW, kPageH); }

  // The rule, issue line and protocol line at the foot of every page.
  void bottom() {
    const auto& c = colours();
    std::string issued = T("cert.issued", {"date", i18n::DateTime(lang_, now_)});
    std::string protocols = "vrm1 \xC2\xB7 SHA-256 \xC2\xB7 ECDSA P-256";
    if (headline() == "rfc3161") protocols += " \xC2\xB7 RFC 3161";
    if (headline() == "bitcoin") protocols += " \xC2\xB7 OpenTimestamps";
    if (!d_.Network.empty()) protocols += " \xC2\xB7 " + chainName(d_.Network);
    for (const auto& page : doc_->Pages()) {
      page->Line(kLeft, kBottomRule, kRight, kBottomRule, c.rule, 0.6);
      page->Text(kRegular, issued, kLeft, 815.89, 7.5, c.faint);
      page->TextRight(kRegular, protocols, kRight, 815.89, 7.5, c.faint);
    }
  }

  const CertData& d_;
  int64_t now_;
  std::string lang_;
  pdf::Doc* doc_ = nullptr;
  Page* p_ = nullptr;
};

}  // namespace

pdf::Doc Layout(const CertData& d, int64_t now_ms) { return Layouter(d, now_ms).Run(); }

std::string Certificate(const CertData& d, const base::Clock& clock) {
  return Layout(d, clock.NowMs()).Bytes();
}

std::string Certificate(const CertData& d) { return Certificate(d, *base::RealClock()); }

void DrawIcon(Page& p, double x, double y, double size) {
  const auto& c = colours();
  double s = size / 1024;
  auto pts = [&](std::initializer_list<Point> grid) {
    std::vector<Point> out;
    for (const auto& g : grid) out.push_back({x + s * g.x, y + s * g.y});
    return out;
  };
  p.RoundRect(c.slate, std::nullopt, x, y, size, size, 228 * s, 0);
  for (const auto& line : {pts({{318, 271}, {578, 421}, {578, 721}}), pts({{578, 271}, {318, 421}, {318, 721}}),
                           pts({{188, 496}, {448, 646}, {708, 496}})})
    p.Polyline(line, false, true, c.iconLines, 22 * s);
  p.Polyline(pts({{448, 196}, {708, 346}, {708, 646}, {448, 796}, {188, 646}, {188, 346}}), true, true, c.white, 40 * s);
  p.Polyline(pts({{188, 346}, {448, 496}, {708, 346}}), false, true, c.white, 40 * s);
  p.Polyline(pts({{448, 496}, {448, 796}}), false, true, c.white, 40 * s);
  p.Circle(c.accent, c.ink, x + s * 726, y + s * 716, 190 * s, 34 * s);
  p.Polyline(pts({{640, 718}, {700, 778}, {816, 654}}), false, true, c.white, 56 * s);
}

void seal(Page& p, bool check, double cx, double cy, double r, Color colour) {
  p.Circle(colour, std::nullopt, cx, cy, r, 0);
  if (check) {
    const Point pts[] = {{cx - 0.45 * r, cy + 0.02 * r}, {cx - 0.12 * r, cy + 0.35 * r}, {cx + 0.48 * r, cy - 0.32 * r}};
    p.Polyline(pts, false, true, colours().white, 0.26 * r);
  } else {
    const Point pts[] = {{cx, cy - 0.5 * r}, {cx, cy}, {cx + 0.38 * r, cy + 0.22 * r}};
    p.Polyline(pts, false, true, colours().white, 0.2 * r);
  }
}

std::string ellipsize(int font, std::string_view text, double size, double max_width) {
  if (pdf::Width(font, text, size) <= max_width) return std::string(text);
  // Widths add up per code point, so the width of "…" + rest is kept as a
  // running sum of font units instead of being measured again each step.
  auto units = [&](std::string_view s) { return pdf::Width(font, s, 1000); };
  double total = units(kEllipsis) + units(text);
  std::string_view rest = text;
  size_t left = runeCount(rest);
  while (left > 1 && total * size / 1000 > max_width) {
    size_t n = pdf::DecodeRune(rest, 0).len;
    total -= units(rest.substr(0, n));
    rest.remove_prefix(n);
    --left;
  }
  return std::string(kEllipsis) + std::string(rest);
}

std::string group(int64_t n, std::string_view lang) {
  std::string_view l = i18n::Norm(lang);
  std::string sep = ",";
  if (l == "de") sep = "\xE2\x80\x99";
  else if (l == "fr") sep = " ";
  else if (l == "it" || l == "es") sep = ".";
  std::string digits = std::to_string(n);
  std::string sign;
  if (!digits.empty() && digits[0] == '-') sign = "-", digits.erase(0, 1);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += sep;
    out += digits[i];
  }
  return sign + out;
}

bool LocalLink(std::string_view url) {
  // Without a scheme there is no address a recipient could open.
  return url.find("://") == std::string_view::npos || loopbackHost(hostOf(url));
}

bool safeLink(std::string_view url) {
  if (!base::HasPrefix(url, "https://") || url.size() >= 2048) return false;
  return url.find_first_of(std::string_view(" \\\"<>\n\r\t", 8)) == std::string_view::npos;
}

}  // namespace verimo::certificate
