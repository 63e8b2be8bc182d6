#pragma once
// Descriptions in API documents are Markdown with HTML mixed in (tags, entities). Models read
// them as text: the HTML is turned into the plain text or Markdown it stands for.
#include <string>
#include <string_view>

namespace quivra::tsgen {

// `text` with HTML tags of known elements removed or turned into their Markdown form (line breaks
// for <br> and block elements, `x` for <code>, **x** for <b>, "t (u)" for links to absolute
// addresses), comments, scripts and styles dropped, and character references decoded. Markdown
// and anything that only looks like a tag ("Array<string>", "a < b") stay as they are.
std::string HtmlToText(std::string_view text);

}  // namespace quivra::tsgen
