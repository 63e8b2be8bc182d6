/*
 * Two switches translate an error kind, one into the reply's pair of codes and one into a name.
 * Neither has a default label, so a compiler that warns about unhandled enumerators can point at a
 * kind added without an entry here.
 */
#include "util/error_answer.h"

namespace quivra {

ErrorAnswer AnswerFor(ErrorKind kind) {
  // JSON-RPC: -32602 invalid params, -32002 resource not found, -32000 server error,
  // -32603 internal error.
  switch (kind) {
    case ErrorKind::kNotFound: return {404, -32002};
    case ErrorKind::kInvalidInput: return {400, -32602};
    case ErrorKind::kUnavailable: return {503, -32000};
    case ErrorKind::kTimedOut: return {504, -32000};
    // 499 is not a registered HTTP status; it is commonly used for a request the client closed.
    case ErrorKind::kCancelled: return {499, -32000};
    case ErrorKind::kInternal: return {500, -32603};
    case ErrorKind::kUnauthenticated: return {401, -32000};
    case ErrorKind::kPermissionDenied: return {403, -32000};
    case ErrorKind::kResourceExhausted: return {429, -32000};
    case ErrorKind::kOther: break;
  }
  // Reached for kOther and for values outside the enumeration, so an unclassified error is
  // answered as an internal one.
  return {500, -32603};
}

const char* ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kOther: return "other";
    case ErrorKind::kNotFound: return "not found";
    case ErrorKind::kInvalidInput: return "invalid input";
    case ErrorKind::kUnavailable: return "unavailable";
    case ErrorKind::kTimedOut: return "timed out";
    case ErrorKind::kCancelled: return "cancelled";
    case ErrorKind::kInternal: return "internal";
    case ErrorKind::kUnauthenticated: return "unauthenticated";
    case ErrorKind::kPermissionDenied: return "permission denied";
    case ErrorKind::kResourceExhausted: return "resource exhausted";
  }
  // Reached only for a value that is not one of the enumerators.
  return "other";
}

}  // namespace quivra
