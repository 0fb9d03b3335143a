#include "app/evidence_kit.h"

#include <zip.h>

#include <algorithm>
#include <memory>

#include "base/base64.h"
#include "base/escape.h"
#include "base/strings.h"
#include "core/fingerprint.h"
#include "core/opentimestamps.h"
#include "core/rfc3161.h"
#include "core/seal_record.h"
#include "i18n/i18n.h"
#include "platform/files.h"

namespace verimo::app {
namespace {

// The last component of a name, with only characters every file system and
// shell takes as they are; never empty, never hidden, and never read as an
// option by the commands it is given to.
std::string SafeStem(std::string_view name, std::string_view hash) {
  if (size_t sep = name.find_last_of("/\\"); sep != std::string_view::npos) name.remove_prefix(sep + 1);
  std::string out;
  for (unsigned char c : name)
    out.push_back(std::isalnum(c) || c == '.' || c == '-' || c == '_' ? static_cast<char>(c) : '_');
  while (!out.empty() && (out.front() == '.' || out.front() == '-')) out.erase(out.begin());
  if (out.empty()) out = std::string(hash.substr(0, 12));
  return out;
}

std::string Raw(const std::string& hex) {
  std::string raw;
  if (!base::HexDecode(hex, raw)) raw.clear();
  return raw;
}

// The text whose SHA-256 is the leaf, as the seal server forms it.
std::string LeafText(const wire::Bundle& b) {
  core::Submit s;
  s.Hash = b.Hash;
  s.Kind = b.Kind;
  s.CapturedAt = b.CapturedAt;
  s.Size = b.Size.value_or(0);
  s.ChunkRoot = b.ChunkRoot.value_or("");
  s.Prev = b.Prev.value_or("");
  std::string t = "vrm1|" + s.Hash + "|" + b.DeviceID + "|" + std::to_string(s.Kind) + "|" +
                  std::to_string(s.CapturedAt) + "|" + std::to_string(s.Size) + "|" + s.ChunkRoot + "|" + s.Prev;
  return t;
}

// The operations that take the running digest along a Merkle path.
void PathOps(const std::vector<core::PathStep>& path, std::vector<core::ots::Op>& ops) {
  for (const auto& st : path) {
    ops.push_back(st.R ? core::ots::Op::Append(Raw(st.S)) : core::ots::Op::Prepend(Raw(st.S)));
    ops.push_back(core::ots::Op::Sha256());
  }
}

void PathLines(const std::vector<core::PathStep>& path, std::string& out) {
  for (const auto& st : path) out += std::string(st.R ? "right " : "left ") + st.S + "\n";
}

std::string Tr(std::string_view lang, std::string_view key, std::initializer_list<std::string_view> pairs = {}) {
  return i18n::T(lang, key, pairs);
}

}  // namespace

base::Result<std::vector<KitFile>> BuildEvidenceKit(const wire::Bundle& b, std::string_view name,
                                                    const std::optional<core::Manifest>& manifest) {
  const std::string hash = base::AsciiLower(b.Hash);
  if (b.Proto != "vrm1") return base::Fail("leaf");
  const std::string leaf_text = LeafText(b);
  if (core::SHA256Hex(leaf_text) != b.Leaf) return base::Fail("leaf");
  auto root = core::FoldPath(b.Leaf, b.Proof);
  if (!root || *root != b.Root) return base::Fail("root");
  const bool package = b.Kind == core::kKindPackage;
  if (package && (!manifest || manifest->Hash() != hash)) return base::Fail("manifest");

  const std::string stem = SafeStem(name, hash);
  // The file the .ots proof and sha256sum are about: the sealed file, or a
  // package's file list.
  const std::string subject = package ? "manifest.txt" : stem;
  std::vector<KitFile> out;
  out.push_back({"leaf.txt", leaf_text});
  if (package) out.push_back({"manifest.txt", manifest->Canonical()});

  std::string path = "leaf " + b.Leaf + "\n";
  PathLines(b.Proof, path);
  path += "root " + b.Root + "\n";
  const std::vector<wire::Timestamp> none;
  const auto& stamps = b.Batch ? b.Batch->Timestamps : none;
  // What each entry stamped: the root, or, where several roots were joined,
  // a digest further up. Every authority joins the roots that waited for it,
  // so entries of one batch may each have a path of their own; each distinct
  // one is written once, the later ones starting again from the root.
  std::vector<std::string> stamped(stamps.size(), b.Root);
  std::vector<std::string> folded;
  for (size_t i = 0; i < stamps.size(); ++i) {
    if (stamps[i].Path.empty()) continue;
    auto s = core::FoldPath(b.Root, stamps[i].Path);
    if (!s) return base::Fail("root");
    stamped[i] = *s;
    if (std::find(folded.begin(), folded.end(), *s) != folded.end()) continue;
    if (!folded.empty()) path += "from " + b.Root + "\n";
    PathLines(stamps[i].Path, path);
    path += "stamped " + *s + "\n";
    folded.push_back(*s);
  }
  out.push_back({"path.txt", path});

  // RFC 3161 tokens and their certificates.
  std::vector<std::string> tsr_names, authorities, tsr_digests;
  std::string chain;
  for (size_t i = 0; i < stamps.size(); ++i) {
    const auto& t = stamps[i];
    if (t.Kind != wire::Timestamp::kKindRFC3161) continue;
    std::string der;
    if (!base::Base64Decode(t.Token, der)) continue;
    auto info = core::rfc3161::InspectToken(der);
    if (!info) continue;
    const std::string n = stem + (tsr_names.empty() ? "" : "-" + std::to_string(tsr_names.size() + 1)) + ".tsr";
    tsr_names.push_back(n);
    // The name is the token maker's: in instructions a person copies from,
    // it may not start lines of its own.
    authorities.push_back(base::EscapeControl(info->Authority));
    tsr_digests.push_back(stamped[i]);
    chain += info->ChainPem;
    out.push_back({n, der});
  }
  if (!chain.empty()) out.push_back({"tsa-chain.pem", chain});

  // One OpenTimestamps proof from the file's digest: hexlify, the leaf
  // text around it, SHA-256, the Merkle path, then each calendar's tree.
  std::optional<core::ots::Timestamp> tree;
  core::Digest file_digest{};
  {
    std::string raw = Raw(hash);
    if (raw.size() != 32) return base::Fail("leaf");
    std::copy(raw.begin(), raw.end(), file_digest.begin());
  }
  const std::string file_msg(reinterpret_cast<const char*>(file_digest.data()), file_digest.size());
  for (const auto& t : stamps) {
    if (t.Kind != wire::Timestamp::kKindOTS) continue;
    std::string raw;
    if (!base::Base64Decode(t.Ots, raw)) continue;
    auto digest = core::FoldPath(b.Root, t.Path);
    if (!digest) continue;
    auto tail = core::ots::Parse(raw, Raw(*digest));
    if (!tail) continue;
    std::vector<core::ots::Op> ops = {core::ots::Op::Hexlify(), core::ots::Op::Prepend("vrm1|"),
                                      core::ots::Op::Append(leaf_text.substr(5 + hash.size())),
                                      core::ots::Op::Sha256()};
    PathOps(b.Proof, ops);
    PathOps(t.Path, ops);
    auto full = core::ots::Prefix(file_msg, ops, std::move(*tail));
    if (!full) continue;
    if (!tree) tree = std::move(*full);
    else (void)core::ots::Merge(*tree, *full);
  }
  std::string ots_name;
  if (tree) {
    auto bytes = core::ots::FileBytes(file_digest, *tree);
    if (bytes) {
      ots_name = subject + ".ots";
      out.push_back({ots_name, std::move(*bytes)});
    }
  }

  // CHECK.txt: the same commands under each language's explanations.
  // A command is indented under a "$ " prompt; the lines a here-document
  // feeds to Python stay at the margin, so that they can be copied as they
  // stand (Python refuses indented top-level lines).
  auto cmd = [](const std::string& c) {
    std::string s;
    for (const auto& line : base::Split(c, '\n')) s += (s.empty() ? "    $ " : "") + std::string(line) + "\n";
    return s + "\n";
  };
  const std::string fold =
      "python3 - <<'END'\n"
      "import hashlib\n"
      "h = None\n"
      "for line in open('path.txt'):\n"
      "    k, v = line.split()\n"
      "    b = bytes.fromhex(v)\n"
      "    if k in ('leaf', 'from'): h = b\n"
      "    elif k == 'right': h = hashlib.sha256(h + b).digest()\n"
      "    elif k == 'left': h = hashlib.sha256(b + h).digest()\n"
      "    else: print(k, 'OK' if h == b else 'FAIL')\n"
      "END";
  const std::string ots_py =
      "python3 - <<'END'\n"
      "import hashlib\n"
      "from opentimestamps.core.timestamp import DetachedTimestampFile\n"
      "from opentimestamps.core.serialize import StreamDeserializationContext\n"
      "from opentimestamps.core.notary import BitcoinBlockHeaderAttestation, PendingAttestation\n"
      "d = DetachedTimestampFile.deserialize(StreamDeserializationContext(open('" + ots_name + "', 'rb')))\n"
      "print('file', 'OK' if d.file_digest == hashlib.sha256(open('" + subject + "', 'rb').read()).digest() else 'FAIL')\n"
      "for msg, a in d.timestamp.all_attestations():\n"
      "    if isinstance(a, BitcoinBlockHeaderAttestation): print('bitcoin block', a.height, 'merkle root', msg[::-1].hex())\n"
      "    elif isinstance(a, PendingAttestation): print('pending', a.uri)\n"
      "END";
  std::string check;
  for (std::string_view lang : i18n::Langs) {
    const std::string title = Tr(lang, "kit.title");
    check += title + "\n" + std::string(title.size() > 0 ? 40 : 0, '=') + "\n\n";
    check += Tr(lang, "kit.where", {"file", subject}) + "\n\n";
    check += Tr(lang, "kit.hash", {"hash", hash}) + "\n" + cmd("sha256sum " + subject);
    if (package) check += Tr(lang, "kit.manifest") + "\n\n";
    check += Tr(lang, "kit.leaf", {"hash", hash, "leaf", b.Leaf}) + "\n" + cmd("sha256sum leaf.txt");
    check += Tr(lang, "kit.path", {"root", b.Root}) + "\n" + cmd(fold);
    for (size_t i = 0; i < tsr_names.size(); ++i)
      check += Tr(lang, "kit.tsa", {"authority", authorities[i]}) + "\n" +
               cmd("openssl ts -verify -digest " + tsr_digests[i] + " -token_in -in " + tsr_names[i] +
                   " -CAfile <your trusted root> -untrusted tsa-chain.pem");
    if (!ots_name.empty())
      check += Tr(lang, "kit.ots") + "\n" + cmd("ots verify " + ots_name) + Tr(lang, "kit.otsLib") + "\n" + cmd(ots_py);
    if (tsr_names.empty() && ots_name.empty()) check += Tr(lang, "kit.noStamps") + "\n\n";
  }
  out.push_back({"CHECK.txt", check});
  return out;
}

base::Result<std::string> EvidenceKitZip(const std::vector<KitFile>& files) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* mem = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!mem) return base::Fail("zip: cannot create");
  zip_source_keep(mem);
  std::unique_ptr<zip_source_t, void (*)(zip_source_t*)> hold(mem, zip_source_free);
  zip_t* z = zip_open_from_source(mem, ZIP_TRUNCATE, &err);
  if (!z) return base::Fail("zip: cannot open");
  for (const auto& f : files) {
    zip_source_t* s = zip_source_buffer(z, f.Data.data(), f.Data.size(), 0);
    if (!s || zip_file_add(z, f.Name.c_str(), s, ZIP_FL_ENC_UTF_8) < 0) {
      if (s) zip_source_free(s);
      zip_discard(z);
      return base::Fail("zip: cannot add " + f.Name);
    }
  }
  if (zip_close(z) != 0) {
    zip_discard(z);
    return base::Fail("zip: cannot write");
  }
  zip_stat_t st;
  if (zip_source_stat(mem, &st) != 0 || zip_source_open(mem) != 0) return base::Fail("zip: cannot read");
  std::string out(static_cast<size_t>(st.size), '\0');
  zip_int64_t n = zip_source_read(mem, out.data(), out.size());
  zip_source_close(mem);
  if (n < 0 || static_cast<size_t>(n) != out.size()) return base::Fail("zip: cannot read");
  return out;
}

base::Status WriteEvidenceKit(const std::string& dir, const std::vector<KitFile>& files) {
  if (auto s = platform::MakeDirs(dir, 0700); !s) return s;
  for (const auto& f : files)
    if (auto s = platform::WriteFileAtomic(base::JoinPath({dir, f.Name}), f.Data, platform::Durability::kSynced); !s)
      return s;
  return {};
}

}  // namespace verimo::app
