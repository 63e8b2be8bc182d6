/*
 * Lets GET, HEAD and OPTIONS through and judges other methods by where the browser says the
 * request came from. When Sec-Fetch-Site is present it decides and Host is not consulted; without
 * it, Origin is compared with Host. Both paths fall back to the trusted set that AddTrustedOrigin
 * fills.
 */
#include "http/cross_origin.h"

#include <boost/url/parse.hpp>

#include "util/format.h"

namespace quivra::http {

Status CrossOriginChecker::AddTrustedOrigin(const std::string& origin) {
  auto u = boost::urls::parse_uri_reference(origin);
  if (!u) return Error("invalid origin " + Quote(origin) + ": " + u.error().message());
  if (!u->has_scheme()) return Error("invalid origin " + Quote(origin) + ": scheme is required");
  if (u->encoded_host_and_port().empty()) return Error("invalid origin " + Quote(origin) + ": host is required");
  if (!u->encoded_path().empty() || u->has_query() || u->has_fragment())
    return Error("invalid origin " + Quote(origin) + ": path, query, and fragment are not allowed");
  // Kept as given and later matched byte for byte, so an entry without a port does not match an
  // Origin that spells one out.
  trusted_.insert(origin);
  return Ok();
}

Status CrossOriginChecker::Check(const Request& r) const {
  if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS") return Ok();
  std::string site = r.headers.Get("Sec-Fetch-Site");
  std::string origin = r.headers.Get("Origin");
  if (!site.empty()) {
    if (site == "same-origin" || site == "none") return Ok();
    if (trusted_.count(origin)) return Ok();
    return Error("cross-origin request detected from Sec-Fetch-Site header");
  }
  // With neither header there is no sign of a cross-origin browser request, so it passes.
  if (origin.empty()) return Ok();
  auto u = boost::urls::parse_uri_reference(origin);
  // The scheme is not compared, only host and port as written.
  if (u && u->has_authority() && std::string(u->encoded_host_and_port()) == r.host) return Ok();
  if (trusted_.count(origin)) return Ok();
  return Error(
      "cross-origin request detected, and/or browser is out of date: Sec-Fetch-Site is missing, and Origin does "
      "not match Host");
}

}  // namespace quivra::http
