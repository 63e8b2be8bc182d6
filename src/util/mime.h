#pragma once
// MIME types of files: the extension table (the system's /etc/mime.types over a built-in table of
// common types) and content sniffing by the WHATWG "identifying an unknown MIME type" rules.
#include <optional>
#include <string>
#include <string_view>

namespace quivra::mime {

// The type of a file named `name`: by its extension (media type without parameters); otherwise,
// when `content` is given (an empty content counts), the sniffed type; otherwise `fallback`.
std::string DetectMime(std::string_view name, std::optional<std::string_view> content, std::string_view fallback);

// The extension of a file name with its leading dot ("" when the last "." is followed by a path
// separator or there is none).
std::string_view Extension(std::string_view name);

// The registered type for an extension with its leading dot (".json"), exactly as registered,
// parameters included; tried as given, then in lower case. "" when unknown.
std::string TypeByExtension(std::string_view ext);

// Sniffs the first 512 bytes of `content`; always yields a type ("application/octet-stream" for
// binary data, "text/plain; charset=utf-8" for text).
std::string SniffContentType(std::string_view content);

}  // namespace quivra::mime
