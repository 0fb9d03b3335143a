// The platform layer: everything the program needs from the operating
// system that the C++ library does not give, behind one set of operations.
// The rest of the program does not know which system it runs on.
#pragma once

#include "platform/child_process.h"
#include "platform/dialogs.h"
#include "platform/folders.h"
#include "platform/icon.h"
#include "platform/instance_lock.h"
#include "platform/integration.h"
#include "platform/process.h"
#include "platform/protect.h"
#include "platform/shell.h"
