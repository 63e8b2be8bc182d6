/*
 * Moves URLs from one base to another and recognises Host values that name a loopback host. The
 * two functions keep no state and can be called in any order.
 */
#include "auth/public_url.h"

#include <cctype>

namespace quivra::auth {

std::string RebaseUrl(const std::string& url, std::string_view from, std::string_view to) {
  if (from.empty() || from == to || url.compare(0, from.size(), from) != 0) return url;
  if (url.size() > from.size() && url[from.size()] != '/') return url;
  return std::string(to) + url.substr(from.size());
}

namespace {

bool Digits(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool LoopbackIpv4(std::string_view h) {
  if (!h.starts_with("127.")) return false;
  int parts = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = h.find('.', start);
    std::string_view part = h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // At most three digits get through to stoi, so it cannot throw on the part.
    if (!Digits(part, 3) || std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Rejects short and long forms such as "127.1" and "127.0.0.1.5".
  return parts == 4;
}

}  // namespace

std::optional<std::string> LoopbackAuthority(std::string_view host) {
  std::string lower(host);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view h = lower, port;
  if (h.starts_with("[")) {
    size_t close = h.find(']');
    // Just the spelling "::1" is accepted; longer ways to write the same address give nothing.
    if (close == std::string_view::npos || h.substr(1, close - 1) != "::1") return std::nullopt;
    std::string_view rest = h.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
      if (!Digits(port, 5)) return std::nullopt;
    }
    return lower;
  }
  size_t colon = h.find(':');
  if (colon != std::string_view::npos) {
    port = h.substr(colon + 1);
    // An empty port is refused too, so "localhost:" gives nothing.
    if (!Digits(port, 5)) return std::nullopt;
    h = h.substr(0, colon);
  }
  if (h != "localhost" && !LoopbackIpv4(h)) return std::nullopt;
  return lower;
}

}  // namespace quivra::auth
