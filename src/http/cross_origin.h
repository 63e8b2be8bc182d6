#pragma once
// Cross-origin request protection for browsers: Sec-Fetch-Site first, then Origin against Host,
// with a set of trusted origins that always pass.
#include <set>
#include <string>

#include "http/request.h"
#include "util/error.h"

namespace quivra::http {

class CrossOriginChecker {
 public:
  // `origin` must be "scheme://host[:port]" with nothing after it.
  Status AddTrustedOrigin(const std::string& origin);
  // Not thread-safe against AddTrustedOrigin; add every origin before serving.
  Status Check(const Request& r) const;

 private:
  std::set<std::string> trusted_;
};

}  // namespace quivra::http
