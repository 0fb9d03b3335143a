/*
 * Turns proof records and proof files into JSON and back, and builds a record from what a file or
 * a server bundle says. A file comes in through ReadProofFile and DecodeProofFile, which is strict
 * about member types, while ReadProof takes a stored record leniently. ProofFromFile then takes
 * the status from the file's bundle, from its signed seal or from neither, leaving the bundle's
 * part to ApplyBundleToProof. On the way out EncodeProofFile fills the defaults before it writes.
 * A proof file holds its bundle as JSON text, which is parsed only where its contents are needed.
 */
#include "store/proof.h"

#include <nlohmann/json.hpp>

#include "base/json_limits.h"
#include "base/json_read.h"
#include "base/strings.h"
#include "core/fingerprint.h"
#include "core/manifest.h"
#include "platform/files.h"

namespace verimo::store {

// The member names must match those in ReadProof, since the store keeps this text as the record
// itself. A member left out equals the default of a new Proof, so reading into a fresh one
// restores it.
void Proof::WriteJson(base::JsonWriter& w) const {
  w.BeginObject()
      .Field("hash", Hash)
      .Field("name", Name)
      .OmitEmpty("path", Path)
      .Field("size", Size)
      .Field("mime", Mime)
      .Field("kind", Kind)
      .OmitEmpty("files", Files)
      .Field("capturedAt", CapturedAt)
      .OmitEmpty("label", Label)
      .OmitEmpty("prev", Prev);
  if (!Next.empty()) w.StringList("next", Next);
  w.Field("status", Status).OmitEmpty("error", Error).OmitEmpty("errorMsg", ErrorMsg).OmitEmpty("deviceId", DeviceID);
  if (Duplicate) w.Field("duplicate", true);
  if (Foreign) w.Field("foreign", true);
  if (Signer) {
    w.Key("signer");
    Signer->WriteJson(w);
  }
  w.Field("source", Source)
      .OmitEmpty("watchId", WatchID)
      .OmitEmpty("txHash", TxHash)
      .OmitEmpty("txUrl", TxURL)
      .OmitEmpty("blockHeight", BlockHeight)
      .OmitEmpty("anchoredAt", AnchoredAt)
      .OmitEmpty("network", Network)
      .OmitEmpty("verifyUrl", VerifyURL);
  if (Thumb) w.Field("thumb", true);
  w.OmitEmpty("vfp", Vfp).Field("created", Created).Field("updated", Updated).EndObject();
}

// Meant for a fresh Proof, as the store's ProofOf passes: a member that WriteJson left out has
// nothing in the JSON to replace an older value with.
void ReadProof(const nlohmann::json& j, Proof& p) {
  auto r = base::JsonReader::Lenient(j);
  r.Str("hash", p.Hash);
  r.Str("name", p.Name);
  r.Str("path", p.Path);
  r.Int("size", p.Size);
  r.Str("mime", p.Mime);
  r.Int("kind", p.Kind);
  r.Int("files", p.Files);
  r.Int("capturedAt", p.CapturedAt);
  r.Str("label", p.Label);
  r.Str("prev", p.Prev);
  r.StrList("next", p.Next);
  r.Str("status", p.Status);
  r.Str("error", p.Error);
  r.Str("errorMsg", p.ErrorMsg);
  r.Str("deviceId", p.DeviceID);
  r.Bool("duplicate", p.Duplicate);
  r.Bool("foreign", p.Foreign);
  // A signer that is not an object or does not decode is passed over, and the rest of the record
  // is still read.
  if (auto* m = r.Get("signer"); m && m->is_object()) {
    if (auto sg = wire::SignerFromJson(*m)) p.Signer = std::move(*sg);
  }
  r.Str("source", p.Source);
  r.Str("watchId", p.WatchID);
  r.Str("txHash", p.TxHash);
  r.Str("txUrl", p.TxURL);
  r.Int("blockHeight", p.BlockHeight);
  r.Int("anchoredAt", p.AnchoredAt);
  r.Str("network", p.Network);
  r.Str("verifyUrl", p.VerifyURL);
  r.Bool("thumb", p.Thumb);
  r.Str("vfp", p.Vfp);
  r.Int("created", p.Created);
  r.Int("updated", p.Updated);
}

void FileInfo::WriteJson(base::JsonWriter& w) const {
  w.BeginObject()
      .Field("name", Name)
      .Field("size", Size)
      .Field("mime", Mime)
      .Field("hash", Hash)
      .Field("chunkSize", ChunkSize)
      .Field("chunkRoot", ChunkRoot);
  if (!Chunks.empty()) w.StringList("chunks", Chunks);
  if (Manifest) {
    w.Key("manifest");
    Manifest->WriteJson(w);
  }
  w.EndObject();
}

void ProofFile::WriteJson(base::JsonWriter& w) const {
  w.BeginObject().Field("format", Format).Field("app", App).Field("verifyUrl", VerifyURL).Key("file");
  File.WriteJson(w);
  // The text goes in as it stands, so it has to be one JSON value already; FillProofFileDefaults
  // turns a blank one into null for this.
  w.Key("proof").Raw(Proof);
  if (Seal) {
    w.Key("seal");
    Seal->WriteJson(w);
  }
  w.EndObject();
}

void FillProofFileDefaults(ProofFile& f) {
  if (f.Format.empty()) f.Format = kProofFormat;
  if (f.App.empty()) f.App = kProofApp;
  if (base::TrimSpace(f.Proof).empty()) f.Proof = "null";
  if (f.File.ChunkSize == 0) f.File.ChunkSize = core::kChunkSize;
  // Exactly 200000 hashes are still kept; at 200001 the whole list goes, while ChunkRoot stays.
  if (f.File.Chunks.size() > kMaxProofChunks) f.File.Chunks.clear();
}

// Takes the file by value, so the filled defaults and a dropped chunk list do not reach the
// caller's copy.
std::string EncodeProofFile(ProofFile f) {
  FillProofFileDefaults(f);
  base::JsonWriter w({.indent = 2});
  f.WriteJson(w);
  return w.Line();
}

namespace {

// The bytes of one JSON value starting at `i` (no leading white space) in a
// text that the parser has accepted already; advances `i` past it.
void SkipValue(std::string_view s, size_t& i) {
  // Counts the open brackets. A plain value leaves it at 0 and ends the loop after one round; for
  // {"a":[1]} it goes 1, 2, 1, 0 and `i` stops just past the last brace.
  int depth = 0;
  do {
    char c = s[i];
    if (c == '"') {
      // Brackets and commas inside a string must not count, so the string is passed in one go. A
      // backslash takes the next character with it, so an escaped quote does not end the string.
      for (++i; i < s.size() && s[i] != '"'; ++i)
        if (s[i] == '\\') ++i;
      ++i;
    } else if (c == '{' || c == '[') {
      ++depth, ++i;
    } else if (c == '}' || c == ']') {
      --depth, ++i;
    } else if (c == ',' || c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else {
      // A number, true, false or null runs up to the next delimiter, which is left for the next
      // round or the caller.
      while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
             s[i] != '\n' && s[i] != '\r')
        ++i;
    }
  } while (depth > 0 && i < s.size());
}

void SkipWs(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
}

// The text of member `key` of the top-level object (the last one when the
// key repeats, as decoders take it); nullopt when there is none. `key` must
// be plain: escaped key spellings are not matched.
std::optional<std::string_view> TopMember(std::string_view s, std::string_view key) {
  size_t i = 0;
  SkipWs(s, i);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  ++i;
  std::optional<std::string_view> found;
  while (i < s.size()) {
    SkipWs(s, i);
    if (i >= s.size() || s[i] == '}') break;
    if (s[i] == ',') {
      ++i;
      continue;
    }
    size_t k = i;
    SkipValue(s, i);  // the key
    std::string_view name = s.substr(k, i - k);
    SkipWs(s, i);
    if (i < s.size() && s[i] == ':') ++i;
    SkipWs(s, i);
    size_t v = i;
    SkipValue(s, i);
    // The name still has its quotes: "proof" is 7 characters against the key's 5, and the
    // comparison starts at 1.
    if (name.size() == key.size() + 2 && name.substr(1, key.size()) == key) found = s.substr(v, i - v);
  }
  // The result points into `s` and lives only as long as that text.
  return found;
}

}  // namespace

base::Result<ProofFile> DecodeProofFile(std::string_view text) {
  // A proof file comes from anywhere; its depth is checked before the
  // parser builds anything.
  if (auto st = base::CheckJsonLimits(text); !st) return base::Fail(st.error());
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what());
  }
  // Every member has a fixed type; one of another type means the file is
  // not a proof file ("size": "5" is not a size).
  ProofFile f;
  if (!j.is_object()) return base::Fail("not an .verimo file");
  base::JsonReader r(j, "ProofFile");
  r.Str("format", f.Format);
  r.Str("app", f.App);
  r.Str("verifyUrl", f.VerifyURL);
  // Type errors are asked for once after a run of reads, so a member added above needs no check of
  // its own.
  if (!r.status()) return base::Fail(r.status().error());
  if (const nlohmann::json* file = r.Get("file")) {
    FileInfo& fi = f.File;
    base::JsonReader fr(*file, "ProofFile.file");
    fr.Str("name", fi.Name);
    fr.Int("size", fi.Size);
    fr.Str("mime", fi.Mime);
    fr.Str("hash", fi.Hash);
    fr.Int("chunkSize", fi.ChunkSize);
    fr.Str("chunkRoot", fi.ChunkRoot);
    if (!fr.status()) return base::Fail(fr.status().error());
    if (const nlohmann::json* chunks = fr.Get("chunks")) {
      if (!chunks->is_array()) return base::Fail(base::JsonTypeError(*chunks, "ProofFile.file.chunks", "[]string"));
      fi.Chunks.reserve(chunks->size());
      for (const auto& c : *chunks) {
        if (!c.is_string()) return base::Fail(base::JsonTypeError(c, "ProofFile.file.chunks", "string"));
        fi.Chunks.push_back(c.get<std::string>());
      }
    }
    if (const nlohmann::json* m = fr.Get("manifest")) {
      auto man = core::ManifestFromJson(*m);
      if (!man) return base::Fail(man.error());
      fi.Manifest = std::move(*man);
    }
  }
  if (const nlohmann::json* seal = r.Get("seal")) {
    auto item = wire::SubmitItemFromJson(*seal);
    if (!item) return base::Fail(item.error());
    f.Seal = std::move(*item);
  }
  // SkipValue checks no syntax, so this has to come after the parser has accepted the text. The
  // raw text is used because `j` keeps object keys sorted, not in the file's order. Without a
  // proof member f.Proof stays empty.
  if (auto raw = TopMember(text, "proof")) {
    std::string compact;
    if (base::JsonReformat(*raw, 0, 0, compact)) f.Proof = std::move(compact);
  }
  // Upper-case hashes pass here; ProofFromFile lowers them.
  if (!base::HasPrefix(f.Format, "verimo/") || !core::IsHashText(f.File.Hash, core::HexCase::kEither)) return base::Fail("not an .verimo file");
  return f;
}

void ApplyBundleToProof(Proof& p, const wire::Bundle& b, std::string_view own_device, bool from_submit) {
  // The revoked flag outranks whatever status the bundle carries.
  p.Status = b.Revoked ? "revoked" : b.Status;
  p.Error.clear();
  p.ErrorMsg.clear();
  p.DeviceID = b.DeviceID;
  p.Foreign = b.DeviceID != own_device;
  if (from_submit && b.Duplicate) p.Duplicate = true;
  p.CapturedAt = b.CapturedAt;
  p.Signer = b.Signer;
  p.Next = b.Next;
  p.Network = b.Network;
  p.VerifyURL = b.VerifyURL;
  if (b.Label) p.Label = *b.Label;
  if (b.Prev) p.Prev = *b.Prev;
  // Without a batch the transaction fields keep what the record already had.
  if (b.Batch) {
    p.TxHash = b.Batch->TxHash;
    p.TxURL = b.Batch->TxURL;
    p.BlockHeight = b.Batch->BlockHeight;
    p.AnchoredAt = b.Batch->AnchoredAt;
    // The batch's network replaces the one set above, but an empty one must not wipe it.
    if (!b.Batch->Network.empty()) p.Network = b.Batch->Network;
  }
}

Proof ProofFromFile(const ProofFile& f, std::string_view own_device, int64_t fallback_time) {
  Proof p;
  p.Hash = base::AsciiLower(f.File.Hash);
  p.Name = f.File.Name;
  p.Size = f.File.Size;
  p.Mime = f.File.Mime;
  // A first guess from the manifest; a bundle or seal below replaces it with its own kind.
  p.Kind = f.File.Manifest ? core::kKindPackage : core::kKindFile;
  if (f.File.Manifest) p.Files = static_cast<int>(f.File.Manifest->Files.size());
  p.Source = "manual";
  p.VerifyURL = f.VerifyURL;
  // A bundle that does not parse counts as absent, so the record falls back to the seal or to
  // "failed".
  std::optional<wire::Bundle> bundle;
  if (std::string_view raw = base::TrimSpace(f.Proof); !raw.empty() && raw != "null")
    if (auto b = wire::ParseBundle(raw)) bundle = std::move(*b);
  if (bundle) {
    // ApplyBundleToProof sets neither the kind nor Vfp, so both are copied here.
    p.Kind = bundle->Kind;
    if (bundle->Vfp) p.Vfp = *bundle->Vfp;
    ApplyBundleToProof(p, *bundle, own_device, false);
  } else if (f.Seal) {
    p.Status = "queued";
    p.Kind = f.Seal->Kind;
    p.CapturedAt = f.Seal->CapturedAt;
    p.Label = f.Seal->Label;
    p.Prev = f.Seal->Prev;
    p.Vfp = f.Seal->Vfp;
    p.DeviceID = std::string(own_device);
  } else {
    p.Status = "failed";
    p.Error = "local";
    p.ErrorMsg = "recovered from its proof file without the signed seal";
    p.DeviceID = std::string(own_device);
  }
  // Only Created takes the fallback; an unknown CapturedAt stays 0. Updated is left to the caller.
  p.Created = p.CapturedAt > 0 ? p.CapturedAt : fallback_time;
  return p;
}

base::Result<ProofFile> ReadProofFile(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text) return base::Fail(text.error());
  return DecodeProofFile(*text);
}

}  // namespace verimo::store
