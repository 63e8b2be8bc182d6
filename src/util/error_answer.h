#pragma once
// The one table from what went wrong to how it is answered: HTTP status and JSON-RPC code.
// Every handler that turns an Error into a reply asks here, so an unavailable store is a 503
// everywhere (never a 401 that makes a client throw away a good token).
#include "util/error.h"

namespace quivra {

struct ErrorAnswer {
  int httpStatus;
  int jsonRpcCode;
};

// HTTP status and JSON-RPC code for an error kind.
ErrorAnswer AnswerFor(ErrorKind kind);
inline ErrorAnswer AnswerFor(const Error& e) { return AnswerFor(e.kind()); }

// Stable lower-case name of a kind, for logs and tests.
const char* ErrorKindName(ErrorKind kind);

}  // namespace quivra
