#pragma once
// The base URL ("scheme://host[:port]") this server gives out in OAuth documents and challenges.
// Usually fixed by configuration; a loopback listener without a configured host name answers
// with the loopback name each client used, so a client of 127.0.0.1 is not sent to localhost.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"

namespace quivra::auth {

// The base URL for one request; unset: always the configured one.
using PublicBaseFn = std::function<std::string(const http::Request&)>;

// `url` with its leading `from` (a base URL, followed by "/" or nothing) replaced by `to`;
// other URLs unchanged.
std::string RebaseUrl(const std::string& url, std::string_view from, std::string_view to);

// The authority of a "Host" value naming a loopback host: "localhost", "127.x.y.z" (four decimal
// parts) or "[::1]", each with an optional port; lower case. Nothing for any other value.
std::optional<std::string> LoopbackAuthority(std::string_view host);

}  // namespace quivra::auth
