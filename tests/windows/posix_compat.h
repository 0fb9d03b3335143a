// The few POSIX calls the shared test sources use, in the Windows C
// runtime's terms (included before every test source of the Windows build).
#pragma once
#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name) != nullptr) return 0;
  return _putenv_s(name, value);
}
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
inline time_t timegm(struct tm* tm) { return _mkgmtime(tm); }
inline char* mkdtemp(char* tmpl) {
  if (_mktemp_s(tmpl, strlen(tmpl) + 1) != 0 || _mkdir(tmpl) != 0) return nullptr;
  return tmpl;
}
#endif
