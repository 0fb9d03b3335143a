/*
 * Turns JSON text into proof records while the parser walks it. ParseIndex hands the text to a
 * Handler, whose callbacks keep a stack of open containers; its depth tells whether a value
 * belongs to a record, to the record's list or to its signer. Inside a record, a key is mapped to
 * an F, and the value after it is stored when its type fits that member. A record joins the output
 * when its object closes, and a signer joins its record in the same way.
 */
#include "store/index_reader.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <utility>

#include "base/json_limits.h"

namespace verimo::store {
namespace {

enum class F {
  kUnknown, kHash, kName, kPath, kSize, kMime, kKind, kFiles, kCapturedAt, kLabel, kPrev, kNext, kStatus,
  kError, kErrorMsg, kDeviceID, kDuplicate, kForeign, kSigner, kSource, kWatchID, kTxHash, kTxURL,
  kBlockHeight, kAnchoredAt, kNetwork, kVerifyURL, kThumb, kVfp, kCreated, kUpdated,
};

// An unlisted key gives kUnknown, which the setters ignore. The map is built once, on the first
// call, and its views point at string literals, so they never dangle. A new member needs an F
// value, an entry here and a case in the setter for its type.
F FieldOf(std::string_view k) {
  static const std::unordered_map<std::string_view, F> m = {
      {"hash", F::kHash}, {"name", F::kName}, {"path", F::kPath}, {"size", F::kSize}, {"mime", F::kMime},
      {"kind", F::kKind}, {"files", F::kFiles}, {"capturedAt", F::kCapturedAt}, {"label", F::kLabel},
      {"prev", F::kPrev}, {"next", F::kNext}, {"status", F::kStatus}, {"error", F::kError},
      {"errorMsg", F::kErrorMsg}, {"deviceId", F::kDeviceID}, {"duplicate", F::kDuplicate},
      {"foreign", F::kForeign}, {"signer", F::kSigner}, {"source", F::kSource}, {"watchId", F::kWatchID},
      {"txHash", F::kTxHash}, {"txUrl", F::kTxURL}, {"blockHeight", F::kBlockHeight},
      {"anchoredAt", F::kAnchoredAt}, {"network", F::kNetwork}, {"verifyUrl", F::kVerifyURL},
      {"thumb", F::kThumb}, {"vfp", F::kVfp}, {"created", F::kCreated}, {"updated", F::kUpdated},
  };
  auto it = m.find(k);
  return it == m.end() ? F::kUnknown : it->second;
}

// Gives nullptr when f does not name a string member; the caller then drops the value, so
// "size":"12" leaves Size as it was.
std::string* StringField(Proof& p, F f) {
  switch (f) {
    case F::kHash: return &p.Hash;
    case F::kName: return &p.Name;
    case F::kPath: return &p.Path;
    case F::kMime: return &p.Mime;
    case F::kLabel: return &p.Label;
    case F::kPrev: return &p.Prev;
    case F::kStatus: return &p.Status;
    case F::kError: return &p.Error;
    case F::kErrorMsg: return &p.ErrorMsg;
    case F::kDeviceID: return &p.DeviceID;
    case F::kSource: return &p.Source;
    case F::kWatchID: return &p.WatchID;
    case F::kTxHash: return &p.TxHash;
    case F::kTxURL: return &p.TxURL;
    case F::kNetwork: return &p.Network;
    case F::kVerifyURL: return &p.VerifyURL;
    case F::kVfp: return &p.Vfp;
    default: return nullptr;
  }
}

void SetInt(Proof& p, F f, int64_t v) {
  switch (f) {
    case F::kSize: p.Size = v; break;
    // A value no int holds is of the wrong type, as the record reader has it.
    case F::kKind: if (std::in_range<int>(v)) p.Kind = static_cast<int>(v); break;
    // Cast unchecked to a 32-bit int, 4294967297 would become 1; the range test leaves the field
    // alone instead.
    case F::kFiles: if (std::in_range<int>(v)) p.Files = static_cast<int>(v); break;
    case F::kCapturedAt: p.CapturedAt = v; break;
    case F::kBlockHeight: p.BlockHeight = v; break;
    case F::kAnchoredAt: p.AnchoredAt = v; break;
    case F::kCreated: p.Created = v; break;
    case F::kUpdated: p.Updated = v; break;
    default: break;
  }
}

void SetBool(Proof& p, F f, bool v) {
  switch (f) {
    case F::kDuplicate: p.Duplicate = v; break;
    case F::kForeign: p.Foreign = v; break;
    case F::kThumb: p.Thumb = v; break;
    default: break;
  }
}

// Depth 1 is the array, 2 a record, 3 a record's "next" list or "signer"
// object; anything else nested is passed over.
struct Handler : nlohmann::json::json_sax_t {
  std::vector<Proof> out;
  Proof cur;
  std::vector<bool> arrays;  // per open container: is it an array
  F field = F::kUnknown;     // the record member being read
  bool in_next = false, in_signer = false, signer_ok = false;
  std::string signer_key;
  wire::Signer signer;

  // The start callbacks test the depth before they push and the end callbacks after they pop, so
  // both see a container from its parent's level. In [{"next":["a"]}] the list opens at depth 2,
  // "a" arrives at 3, and the list closes back at 2.
  size_t depth() const { return arrays.size(); }
  bool top_is_array() const { return !arrays.empty() && arrays[0]; }
  bool AtRecord() const { return depth() == 2 && top_is_array() && !arrays[1]; }

  enum class V { kNull, kString, kInt, kBool, kOther };
  bool InSigner() const { return in_signer && depth() == 3; }
  // A signer member of the wrong type voids the signer, as its decoder
  // refuses it; unknown members are ignored.
  void SignerType(V v) {
    // Here kNull means that no type is required. For "verified":1 the wanted type is kBool and v
    // is kInt, so signer_ok turns false and stays so until the next signer object starts.
    V want = signer_key == "name" || signer_key == "domain" ? V::kString
             : signer_key == "verified"                      ? V::kBool
             : signer_key == "verifiedAt"                    ? V::kInt
                                                             : V::kNull;
    if (want != V::kNull && v != V::kNull && v != want) signer_ok = false;
  }

  void Int(int64_t v) {
    if (AtRecord()) {
      SetInt(cur, field, v);
    } else if (InSigner()) {
      SignerType(V::kInt);
      if (signer_key == "verifiedAt") signer.VerifiedAt = v;
    }
  }
  bool null() override { return true; }
  bool boolean(bool v) override {
    if (AtRecord()) {
      SetBool(cur, field, v);
    } else if (InSigner()) {
      SignerType(V::kBool);
      if (signer_key == "verified") signer.Verified = v;
    }
    return true;
  }
  bool number_integer(number_integer_t v) override {
    Int(v);
    return true;
  }
  // Non-negative integers arrive here, negative ones in number_integer. 9223372036854775808 is one
  // past the int64_t range and is treated as a float: a record member keeps its value, and a known
  // signer member voids the signer.
  bool number_unsigned(number_unsigned_t v) override {
    if (!std::in_range<int64_t>(v)) return number_float(0, string_t());
    Int(static_cast<int64_t>(v));
    return true;
  }
  bool number_float(number_float_t, const string_t&) override {
    if (InSigner()) SignerType(V::kOther);
    return true;
  }
  bool string(string_t& v) override {
    if (AtRecord()) {
      if (std::string* s = StringField(cur, field)) *s = std::move(v);
    } else if (in_next && depth() == 3) {
      cur.Next.push_back(std::move(v));
    } else if (InSigner()) {
      SignerType(V::kString);
      if (signer_key == "name") signer.Name = std::move(v);
      else if (signer_key == "domain") signer.Domain = std::move(v);
    }
    return true;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    if (depth() == 1 && top_is_array()) {
      // The last record was moved out of cur, so start from defaults; otherwise members this
      // record lacks could carry leftovers.
      cur = Proof{};
    } else if (AtRecord() && field == F::kSigner) {
      in_signer = true;
      signer_ok = true;
      signer = wire::Signer{};
      signer_key.clear();
    } else if (InSigner()) {
      SignerType(V::kOther);
    }
    arrays.push_back(false);
    return true;
  }
  bool key(string_t& k) override {
    if (AtRecord()) field = FieldOf(k);
    else if (InSigner()) signer_key = k;
    return true;
  }
  bool end_object() override {
    arrays.pop_back();
    if (depth() == 1 && top_is_array()) {
      out.push_back(std::move(cur));
    } else if (in_signer && depth() == 2) {
      in_signer = false;
      // Reached only when the signer's own object closes, since one nested inside it pops to depth
      // 3. A voided signer leaves cur.Signer untouched.
      if (signer_ok) cur.Signer = std::move(signer);
    }
    return true;
  }
  bool start_array(std::size_t) override {
    if (AtRecord() && field == F::kNext) {
      in_next = true;
      // When a record repeats "next", the later list replaces the earlier one.
      cur.Next.clear();
    } else if (InSigner()) {
      SignerType(V::kOther);
    }
    arrays.push_back(true);
    return true;
  }
  bool end_array() override {
    arrays.pop_back();
    if (in_next && depth() == 2) in_next = false;
    return true;
  }
  // Returning false makes sax_parse report failure instead of throwing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

std::vector<Proof> ParseIndex(std::string_view text, bool* valid) {
  Handler h;
  bool ok = false;
  if (valid) *valid = false;
  // Runs before the parse, so text it refuses never reaches the handler, whose stack grows with
  // each open container.
  if (!base::CheckJsonDepth(text)) return {};
  try {
    ok = nlohmann::json::sax_parse(text, &h);
  } catch (...) {
    ok = false;
  }
  // Records are only collected under a top-level array; a syntax error
  // anywhere drops them all, as a failed decode would.
  if (!ok) return {};
  if (valid) *valid = true;
  return std::move(h.out);
}

}  // namespace verimo::store
