/*
 * Builds JSON by appending to one string, and checks and re-indents JSON that arrives as text.
 * Value methods call BeforeValue first, which writes the comma and line break due at the innermost
 * open level; Begin pushes a level and End pops it. Key sets a flag so that the next value follows
 * on the same line. Callers must pair Begin with End and put a key before each object value, as
 * the writer checks neither. Raw runs its text through the Reformatter at the writer's current
 * depth.
 */
#include "base/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace verimo::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
size_t Utf8Len(std::string_view s, size_t i) {
  unsigned char c = s[i];
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  // Each continuation byte adds six bits: E2 80 A8 starts with cp = 2, becomes 0x80 and then
  // 0x2028.
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = s[i + k];
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Rejects characters written in more bytes than they need (C0 80 decodes to 0), values past
  // 0x10FFFF, and surrogate halves such as ED A0 80, which gives 0xD800.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// Whether an ASCII byte goes out as it is.
constexpr bool Plain(unsigned char c, bool html) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && !(html && (c == '<' || c == '>' || c == '&'));
}

void AppendQuoted(std::string& out, std::string_view s, bool html) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    // Runs of plain characters, most of any document, are copied at once.
    size_t run = i;
    while (run < s.size() && Plain(static_cast<unsigned char>(s[run]), html)) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
      }
      ++i;
      continue;
    }
    size_t n = Utf8Len(s, i);
    // Only one byte is skipped, so decoding can pick up again at the next one; a cut-off E2 80 at
    // the end yields two replacements.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Older JavaScript takes these two characters for line ends inside a string literal. n == 3
    // guarantees that both later bytes exist.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

}  // namespace

std::string JsonQuote(std::string_view s, bool escape_html) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s, escape_html);
  return out;
}

std::string JsonNumber(double v) {
  if (!std::isfinite(v)) return "null";  // JSON has no NaN or infinity; null keeps the document valid
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result r;
  // Zero is also below 1e-6, so it is kept out of the exponent form by name. The shortest digits
  // fit 64 characters in either form.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // e-07 is written e-7.
    auto e = s.find('e');
    // At least two exponent digits are written, so at most one zero has to go; 1e+21 has a 2 there
    // and stays.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
    return s;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

void JsonWriter::Newline(size_t depth) {
  if (opt_.indent <= 0) return;
  out_.push_back('\n');
  out_.append(depth * opt_.indent, ' ');
}

// Must run before any text of a value. A value after a key gets no separator, since the key
// already had one, and at the top level there is nothing to separate.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!stack_.empty()) {
    Level& l = stack_.back();
    if (l.count++ > 0) out_.push_back(',');
    Newline(stack_.size());
  }
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  stack_.push_back({false, 0});
  return *this;
}

// Needs an open level, since back() on an empty stack is undefined. The count is read before the
// pop; the line break comes after it, so the bracket lines up with its opening line. Without
// entries there is no break.
JsonWriter& JsonWriter::End(char close) {
  bool any = stack_.back().count > 0;
  stack_.pop_back();
  if (any) Newline(stack_.size());
  out_.push_back(close);
  return *this;
}

JsonWriter& JsonWriter::EndObject() { return End('}'); }

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  stack_.push_back({true, 0});
  return *this;
}

JsonWriter& JsonWriter::EndArray() { return End(']'); }

JsonWriter& JsonWriter::Key(std::string_view k) {
  // The key is what counts as the entry; its value then finds after_key_ set and adds neither
  // comma nor count.
  BeforeValue();
  AppendQuoted(out_, k, opt_.escape_html);
  out_ += opt_.indent > 0 ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s, opt_.escape_html);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  BeforeValue();
  out_ += JsonNumber(v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  std::string tmp;
  if (JsonReformat(json, opt_.indent, stack_.size(), tmp, opt_.escape_html)) out_ += tmp;
  else out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::StringList(std::string_view k, const std::vector<std::string>& v) {
  Key(k).BeginArray();
  for (const auto& s : v) String(s);
  return EndArray();
}

JsonWriter& JsonWriter::OmitEmptyRaw(std::string_view k, std::string_view json) {
  // This is settled before Key, because a key once written would need a value. {} and [] are still
  // written.
  size_t i = json.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || json.substr(i, 4) == "null") return *this;
  return Key(k).Raw(json);
}

namespace {

// A small recursive re-indenter: validates the structure, copies strings and
// scalars as they are.
struct Reformatter {
  std::string_view in;
  size_t pos = 0;
  int indent;
  bool html;
  // Filled while the input is still being checked, so a failure leaves a partial value for
  // JsonReformat to cut off.
  std::string& out;
  // Nesting allowed below the first value; a bound on depth, not on the
  // number of values (a manifest of 100,000 files is one flat list). Far
  // deeper than any document the program reads accepts, yet shallow enough
  // for the recursion's stack in every build.
  size_t depth_limit = 512;
  // Depth of the outermost value in the target document. The limit counts from here, so text
  // placed deep in a document may still nest 512 levels of its own.
  size_t first_depth = 0;

  void Ws() {
    while (pos < in.size() && (in[pos] == ' ' || in[pos] == '\t' || in[pos] == '\n' || in[pos] == '\r')) ++pos;
  }
  void Nl(size_t depth) {
    if (indent <= 0) return;
    out.push_back('\n');
    out.append(depth * indent, ' ');
  }
  bool String() {
    size_t start = pos++;
    while (pos < in.size()) {
      char c = in[pos];
      if (c == '\\') {
        // Skips the escaped byte too, so \" does not end the string. A backslash at the very end
        // moves pos past the input and gives false.
        pos += 2;
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '"') {
        ++pos;
        std::string_view tok = in.substr(start, pos - start);
        if (!html) {
          out.append(tok);
        } else {
          for (char t : tok) {
            if (t == '<') out += "\\u003c";
            else if (t == '>') out += "\\u003e";
            else if (t == '&') out += "\\u0026";
            else out.push_back(t);
          }
        }
        return true;
      }
      ++pos;
    }
    return false;
  }
  bool Scalar() {
    size_t start = pos;
    while (pos < in.size()) {
      char c = in[pos];
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '+' || c == '.' || c == 'E') ++pos;
      else break;
    }
    std::string_view tok = in.substr(start, pos - start);
    if (tok.empty()) return false;
    if (tok == "true" || tok == "false" || tok == "null") {
      out.append(tok);
      return true;
    }
    // number: -?digits(.digits)?([eE][+-]?digits)?
    size_t i = 0;
    if (tok[i] == '-') ++i;
    size_t d = i;
    while (i < tok.size() && isdigit(static_cast<unsigned char>(tok[i]))) ++i;
    // A lone minus has no digits. 01 is refused as two digits starting with 0, while 0.5 has just
    // one before the point.
    if (i == d || (tok[d] == '0' && i - d > 1)) return false;
    if (i < tok.size() && tok[i] == '.') {
      size_t f = ++i;
      while (i < tok.size() && isdigit(static_cast<unsigned char>(tok[i]))) ++i;
      if (i == f) return false;
    }
    if (i < tok.size() && (tok[i] == 'e' || tok[i] == 'E')) {
      ++i;
      if (i < tok.size() && (tok[i] == '+' || tok[i] == '-')) ++i;
      size_t e = i;
      while (i < tok.size() && isdigit(static_cast<unsigned char>(tok[i]))) ++i;
      if (i == e) return false;
    }
    // Refuses leftovers: in 1-2 the number ends at i = 1 of 3.
    if (i != tok.size()) return false;
    out.append(tok);
    return true;
  }
  bool Value(size_t depth) {
    if (depth - first_depth > depth_limit) return false;
    Ws();
    if (pos >= in.size()) return false;
    char c = in[pos];
    if (c == '"') return String();
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      out.push_back(c);
      ++pos;
      Ws();
      // The loop below demands an entry, so empty containers are settled here, and [ ] comes out
      // as [].
      if (pos < in.size() && in[pos] == close) {
        ++pos;
        out.push_back(close);
        return true;
      }
      for (;;) {
        Nl(depth + 1);
        if (c == '{') {
          Ws();
          if (pos >= in.size() || in[pos] != '"' || !String()) return false;
          Ws();
          if (pos >= in.size() || in[pos] != ':') return false;
          ++pos;
          out += indent > 0 ? ": " : ":";
        }
        if (!Value(depth + 1)) return false;
        Ws();
        if (pos >= in.size()) return false;
        if (in[pos] == ',') {
          ++pos;
          out.push_back(',');
          continue;
        }
        if (in[pos] != close) return false;
        ++pos;
        Nl(depth);
        out.push_back(close);
        return true;
      }
    }
    return Scalar();
  }
};

}  // namespace

bool JsonReformat(std::string_view in, int indent, size_t base_depth, std::string& out, bool escape_html) {
  size_t mark = out.size();
  Reformatter r{in, 0, indent, escape_html, out};
  r.first_depth = base_depth;
  r.Ws();
  if (r.pos >= in.size()) {
    out += "null";
    return true;
  }
  bool ok = r.Value(base_depth);
  r.Ws();
  if (!ok || r.pos != in.size()) {
    // Also reached when text follows the value: for "1 2", pos stops at 2 of 3. The caller's
    // earlier text in out is kept.
    out.resize(mark);
    return false;
  }
  return true;
}

}  // namespace verimo::base
