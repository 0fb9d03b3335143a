/*
 * Looks up icon images embedded in the program and keeps copies of them in the user's hicolor icon
 * theme. IconFiles builds the target paths, which InstallIcons writes and RemoveIcons deletes, so
 * both follow a change made there.
 */
#include "platform/icon.h"

#include "base/strings.h"
#include "platform/embedded_files.h"
#include "platform/files.h"
#include "platform/linux/user_files.h"

namespace verimo::platform {

std::string_view EmbeddedFileData(std::string_view name) { return base::EmbeddedData(kEmbeddedFiles, name); }

namespace {

std::string ThemeDir() {
  std::string data = linux_files::DataHome();
  return data.empty() ? "" : base::JoinPath({data, "icons", "hicolor"});
}

std::string SizeDir(int size) { return base::Sprintf("%dx%d", size, size); }

}  // namespace

std::string_view IconPng(int size) {
  for (int s : kIconSizes)
    if (s == size) return EmbeddedFileData(base::Sprintf("verimo-%d.png", size));
  return {};
}

std::string_view IconSvg() { return EmbeddedFileData("verimo.svg"); }

std::vector<std::string> IconFiles() {
  std::string theme = ThemeDir();
  // Without a data folder the list is empty: InstallIcons reports that as a failure, while
  // RemoveIcons simply has nothing to do.
  if (theme.empty()) return {};
  std::vector<std::string> out;
  for (int s : kIconSizes) out.push_back(base::JoinPath({theme, SizeDir(s), "apps", "verimo.png"}));
  out.push_back(base::JoinPath({theme, "scalable", "apps", "verimo.svg"}));
  return out;
}

base::Status InstallIcons() {
  auto files = IconFiles();
  if (files.empty()) return base::Fail("icons: no data folder (HOME is not set)");
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The position in the list picks the image: indexes below the number of sizes are PNGs in
    // kIconSizes order, the one after them is the SVG. Reordering IconFiles alone would store
    // images under the wrong paths.
    std::string_view data = i < std::size(kIconSizes) ? IconPng(kIconSizes[i]) : IconSvg();
    if (auto st = MakeDirs(base::DirName(files[i]), 0755); !st) return st;
    // Unchanged images are left alone, so that icon caches stay valid.
    if (auto old = ReadFile(files[i]); old && *old == data) continue;
    // A failure keeps the icons already written; a repeated call skips those that still match.
    if (auto st = WriteFileAtomic(files[i], data, Durability::kRenameOnly, 0644); !st) return st;
  }
  return {};
}

void RemoveIcons() {
  for (const auto& f : IconFiles()) {
    linux_files::RemovePath(f);
    // "apps" and the size folder go when nothing else is left in them;
    // RemovePath leaves folders that still hold files.
    std::string apps = base::DirName(f);
    // Innermost first, as "scalable" can only become empty once its "apps" is gone.
    linux_files::RemovePath(apps);
    linux_files::RemovePath(base::DirName(apps));
  }
}

}  // namespace verimo::platform
