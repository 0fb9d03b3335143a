// The backup archive: every proof file and thumbnail, the proof index and the
// settings in one zip file, with a short README. The device key, the send
// queue, the activity log and the watch state never go into it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/app.h"
#include "base/error.h"

namespace verimo::app {

// "Verimo-Backup-YYYY-MM-DD_HHMM.zip" in local time; two backups within the
// same minute share the name.
std::string BackupFileName(int64_t now_ms);

// The README's text, CR LF line ends.
std::string BackupReadme(int64_t now_ms, std::string_view device_id);

// Writes the backup into `folder` (CertDir() when empty), replacing a backup
// of the same name, and returns the zip's path. Proof files or thumbnails
// that cannot be read are left out without failing the export.
base::Result<std::string> Export(App& a, std::string_view folder);

}  // namespace verimo::app
