#pragma once
// Error texts on their way to a client or a model: the upstream addresses they name stay in our
// logs. A URL is reduced to its path, so "GET https://api.example.com/v1/items?key=s3cr3t:
// connection refused" reads "GET /v1/items: connection refused"; a URL with no path reads
// "[host withheld]".
#include <string>
#include <string_view>

namespace quivra {

std::string WithoutUrls(std::string_view text);

}  // namespace quivra
