// The per-user single-instance lock. Its name depends on the account only
// (and VERIMO_INSTANCE when set, for separate instances side by side), not on
// the data folder; the kernel releases it when its holder dies.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace verimo::platform {

struct InstanceLock {
  bool acquired = false;
  std::function<void()> release;  // never empty; does nothing when not held
  base::Error error;              // set when the lock could not be created
};

// Takes the lock without waiting. When it cannot be created at all, reports
// acquired with the error: the process then carries on as the only instance.
InstanceLock SingleInstance(const std::string& data_dir);

// The folder of the lock files: /run/user/<uid> when that is a real folder
// of this user; else .cache/verimo in the account's home from the password
// database (created private); else `data_dir`. Never taken from the
// environment, never in a folder where other accounts create names.
base::Result<std::string> LockDir(const std::string& data_dir = {});

// "Verimo-" + the account name from the password database, then "-" and
// VERIMO_INSTANCE when that is set; "/" replaced by "_".
std::string LockName();

}  // namespace verimo::platform
