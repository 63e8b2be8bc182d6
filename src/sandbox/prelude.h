#pragma once
// What every instance gets before its scope is sealed: the built-ins of later editions the
// engine lacks and, when enabled, the web-style host globals. Compiled to bytecode once per
// process and loaded into each new instance.
#include "quickjs.h"
#include "util/error.h"

namespace quivra::sandbox {

// Installs the built-ins (and the host globals when `hostGlobals`) into `ctx`. Run before the
// budget is set: installing is not charged to any run.
Status InstallPrelude(JSContext* ctx, bool hostGlobals);

}  // namespace quivra::sandbox
