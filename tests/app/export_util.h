// Shared helpers of the proof-view and export tests: proofs put straight
// into a store, their proof files, and the outside tools that read back
// what the program wrote.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "app/app_test_util.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "store/proof.h"

namespace verimo::testutil {

// A 64-digit hash that starts with `prefix` and is padded with `fill`.
inline std::string HashOf(const std::string& prefix, char fill = '0') {
  return prefix + std::string(64 - prefix.size(), fill);
}

inline store::Proof MakeProof(const std::string& hash, const std::string& name, const std::string& status,
                              int64_t created, const std::string& label = "") {
  store::Proof p;
  p.Hash = hash;
  p.Name = name;
  p.Size = 1234;
  p.Mime = "application/pdf";
  p.Kind = 2;
  p.CapturedAt = created;
  p.Label = label;
  p.Status = status;
  p.DeviceID = "0123456789abcdef0123456789abcdef";
  p.Source = "manual";
  p.Created = created;
  return p;
}

// Puts the proof and writes its proof file with `bundle` ("null" for none).
inline void PutWithFile(store::Store& s, const store::Proof& p, const std::string& bundle = "null",
                        const std::string& chunk_root = "") {
  s.PutProof(p);
  store::ProofFile f;
  f.File.Name = p.Name;
  f.File.Size = p.Size;
  f.File.Mime = p.Mime;
  f.File.Hash = p.Hash;
  f.File.ChunkRoot = chunk_root.empty() ? p.Hash : chunk_root;
  f.Proof = bundle;
  auto st = s.WriteProofFile(f);
  ASSERT_TRUE(st) << st.error().text();
}

inline platform::ChildOutput Tool(const std::vector<std::string>& argv) {
  auto r = platform::RunChild(argv);
  EXPECT_TRUE(r) << argv[0] << ": " << (r ? "" : r.error().text());
  return r ? *r : platform::ChildOutput{};
}

// The texts of every QR symbol on the pages of a PDF file.
inline std::set<std::string> QRTexts(const std::string& pdf_path, const std::string& work) {
  std::filesystem::create_directories(work);
  auto render = Tool({"pdftoppm", "-r", "150", "-gray", pdf_path, work + "/page"});
  EXPECT_EQ(render.exit_code, 0);
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(work)) {
    auto r = Tool({"zbarimg", "--raw", "-q", e.path().string()});
    std::string text = r.out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty()) out.insert(text);
  }
  return out;
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Points the documents folder at `docs` (or at nothing) and the data folder
// at `data` for CertDir, restoring the environment afterwards.
class FolderEnv {
 public:
  FolderEnv(const std::string& root, const std::string& docs) {
    for (const char* n : {"VERIMO_DOCS", "VERIMO_HOME", "XDG_CONFIG_HOME", "HOME", "USERPROFILE", "APPDATA"}) {
      const char* v = std::getenv(n);
      saved_.push_back({n, v ? std::optional<std::string>(v) : std::nullopt});
      ::unsetenv(n);
    }
    if (!docs.empty()) ::setenv("VERIMO_DOCS", docs.c_str(), 1);
    ::setenv("VERIMO_HOME", (root + "/home-data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    ::setenv("HOME", (root + "/home").c_str(), 1);
  }
  ~FolderEnv() {
    for (auto& [n, v] : saved_) {
      if (v) ::setenv(n.c_str(), v->c_str(), 1);
      else ::unsetenv(n.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace verimo::testutil
