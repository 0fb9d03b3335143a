// Package manifests: the file list of a package of files sealed together.
// The SHA-256 of a manifest's canonical text is the package's seal hash, so
// the same folder must give the same bytes on any machine at any time: paths
// are NFC-normalised with forward slashes, system files are left out and
// entries are sorted by their UTF-8 bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json_writer.h"

namespace verimo::core {

inline constexpr std::string_view kManifestVersion = "vrm1-pkg";

struct ManifestFile {
  std::string P;  // path relative to the package root, normalised
  std::string H;  // whole-file SHA-256, lower-case hex
  int64_t S = 0;  // size in bytes

  bool operator==(const ManifestFile&) const = default;
};

struct Manifest {
  std::string V{kManifestVersion};
  std::vector<ManifestFile> Files;

  // {"v":"vrm1-pkg","files":[{"p":…,"h":…,"s":…},…]} without any white
  // space, entries in list order, paths quoted by JSString. The version
  // written is always "vrm1-pkg", whatever V holds.
  std::string Canonical() const;
  // Lower-case hex SHA-256 of Canonical().
  std::string Hash() const;
  // The sum of all sizes: the size of a package seal.
  int64_t TotalSize() const;
  // The JSON form of a manifest is exactly its canonical text; an indented
  // enclosing document lays it out with its own indentation.
  void WriteJson(base::JsonWriter& w) const;
};

// NFC, then every "\" becomes "/", then leading "/" are removed. Nothing
// else changes (no case folding, no "." or ".." handling).
std::string NormPath(std::string_view p);

// Unicode Normalization Form C. Pure ASCII is returned as it is; bytes that
// do not start a valid UTF-8 sequence become U+FFFD each.
std::string NFC(std::string_view s);

// Whether a file of this exact name is one that file managers leave behind
// in folders (".DS_Store", "Thumbs.db", "desktop.ini"): never part of what a
// person seals, so folder seals and watched folders pass over it.
bool IsSystemFile(std::string_view name);
// Those names, for the page, which passes over them in a dropped folder.
std::span<const std::string_view> SystemFileNames();

// Drops entries whose base name IsSystemFile, normalises paths (NormPath) and lower-cases hashes, then
// sorts stably by the bytes of P. Duplicates are kept.
Manifest BuildManifest(std::vector<ManifestFile> entries);

// Reads a manifest object {"v": text, "files": [{"p","h","s"}…]} and takes
// its files as they stand. Errors: a member of the wrong type, or "not an
// vrm1 manifest" when v is not exactly "vrm1-pkg". On error `target` is
// left unchanged.
base::Status DecodeManifest(const nlohmann::json& j, Manifest& target);
base::Result<Manifest> ManifestFromJson(const nlohmann::json& j);
// The same from JSON text; a syntax error is returned as an error too.
base::Result<Manifest> ParseManifest(std::string_view text);

}  // namespace verimo::core
