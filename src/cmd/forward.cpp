/*
 * Supplies forward() with the data folder, the options and this build's version.
 */
#include "base/version.h"
#include "cmd/instance.h"
#include "cmd/modes.h"

namespace verimo::cmd {

base::Result<bool> Forward(const Context& ctx) { return forward(ctx.data_dir, ctx.opts, kVersion); }

}  // namespace verimo::cmd
