#pragma once
// Readable text of a mail message: the walk over its MIME parts, HTML to text, white-space cleaning.
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace quivra::integrations::google {

struct PartTexts {
  std::string plain;
  std::string html;  // already stripped of markup
};

// The plain and HTML texts of a message payload (a MIME part as the mail API returns it: "mimeType",
// "body": {"data": URL-safe base64}, "parts"). Undecodable data counts as empty text.
PartTexts ExtractPartTexts(const boost::json::value& payload);

// The text a person reads: the plain text, else the HTML text, else a fixed notice; white space cleaned.
std::string MessageBodyText(const boost::json::value& payload);

// The text nodes of an HTML document outside "script" and "style", concatenated, trimmed, and with
// character references decoded once more.
std::string StripHTML(std::string_view html);

// Runs of spaces and tabs become one space, lines lose leading and trailing spaces and tabs, three
// or more line feeds become two, and the whole is trimmed.
std::string cleanSpacesPreserveNewlines(std::string_view text);

}  // namespace quivra::integrations::google
