#pragma once
// SDK functions inside the sandbox: every catalogue entry as namespace.method(payload).
#include <vector>

#include "catalogue/catalogue.h"
#include "codemode/dispatch.h"
#include "config/config.h"
#include "sandbox/sandbox.h"

namespace quivra::codemode {

// The bindings for every entry of `cat.ToolsToCall`, in map order (they point into `cat`). Built once; each call
// validates its payload and calls the entry's backend (built on the first call, then reused)
// with the run's context.
std::vector<sandbox::SdkFunction> registerCustomFunctions(const catalogue::Catalogue& cat, const BackendDispatch& dispatch);

}  // namespace quivra::codemode
