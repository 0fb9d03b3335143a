// Helpers shared by the certificate-rendering tests: temporary files, the
// outside tools that read our output back, and small generated fixtures.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qr/qr.h"

namespace verimo::testing {

// A fresh folder below the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `data` to `name` inside the folder and returns the full path.
  std::string Write(std::string_view name, std::string_view data) const;

 private:
  std::string path_;
};

struct ToolRun {
  bool ran = false;  // false: the tool is missing or could not start
  int exit_code = -1;
  std::string out;
};
// Runs an outside tool by argument vector. A missing tool is a test failure
// that names the tool, not a silent skip.
ToolRun RunTool(const std::vector<std::string>& argv);

// The symbol as a binary PGM image, `scale` pixels per module and a light
// quiet zone of `quiet` modules on every side.
std::string RenderPGM(const qr::Matrix& m, int scale = 8, int quiet = 4);

// A baseline JPEG of w × h pixels with a gradient, in colour or grey.
std::string MakeJPEG(int w, int h, bool grey = false);

}  // namespace verimo::testing
