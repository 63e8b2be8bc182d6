#pragma once
// SDK functions inside the sandbox: every catalogue entry as namespace.method(payload).
#include <vector>

#include "codemode/dispatch.h"
#include "config/config.h"
#include "sandbox/sandbox.h"

namespace quivra::codemode {

// The bindings for every entry of `conf.ToolsToCall`, in map order. Built once; each call
// validates its payload and calls the entry's backend (built on the first call, then reused)
// with the run's context.
std::vector<sandbox::SdkFunction> registerCustomFunctions(const config::Config& conf, const BackendDispatch& dispatch);

}  // namespace quivra::codemode
