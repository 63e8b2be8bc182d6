#pragma once
// Content-type detection from the first bytes of a body (WHATWG MIME sniffing).
#include <string>
#include <string_view>

namespace quivra::backends::http {

// A MIME type with parameters ("text/plain; charset=utf-8"); "application/octet-stream" when
// nothing more specific matches.
std::string DetectContentType(std::string_view data);

// The media type of a Content-Type value in lower case without parameters; empty when the value
// cannot be parsed.
std::string MediaType(std::string_view contentType);

}  // namespace quivra::backends::http
