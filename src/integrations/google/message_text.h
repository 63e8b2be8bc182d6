#pragma once
// Readable text of a mail message: the walk over its MIME parts, HTML to text, white-space cleaning.
//
// Mail is hostile input: what is read of it is capped before parsing, the HTML parser runs with a
// memory budget of its own and never records parse errors, element nesting is bounded before the
// parser sees the markup, and the caller's deadline and cancellation are observed while parsing.
#include <boost/json/value.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "util/context.h"
#include "util/error.h"

namespace quivra::integrations::google {

// Bounds of turning one message into text; the defaults are stated in the README.
struct TextLimits {
  // Bytes read of the plain parts and of the HTML parts (each); the rest is cut before parsing.
  size_t maxInputBytes = 1u << 20;
  // Element nesting handed to the parser; start tags deeper than this are dropped (their text stays).
  size_t maxDepth = 256;
  // Memory the HTML parser may hold at once. Past it the text is taken by a plain scan of the
  // markup instead of a full parse.
  size_t maxParserBytes = 24u << 20;
  // Observed while parsing: a cancelled call or a passed deadline ends the work with an error.
  const Context* ctx = nullptr;
};

struct PartTexts {
  std::string plain;
  std::string html;  // stripped of markup; only read when there is no plain text
  bool cut = false;  // some of the message was not read (past maxInputBytes)
};

// The plain and HTML texts of a message payload (a MIME part as the mail API returns it: "mimeType",
// "body": {"data": URL-safe base64}, "parts"). Undecodable data counts as empty text.
Result<PartTexts> ExtractPartTexts(const boost::json::value& payload, const TextLimits& limits);

struct BodyText {
  std::string text;
  bool cut = false;  // some of the message was not read
};

// The text a person reads: the plain text, else the HTML text, else a fixed notice; white space
// cleaned. Fails only when the context ends (kCancelled or kTimedOut).
Result<BodyText> ReadMessageBody(const boost::json::value& payload, const TextLimits& limits);
// The same with the default limits and no context.
std::string MessageBodyText(const boost::json::value& payload);

// The text nodes of an HTML document outside "script" and "style", concatenated, trimmed, and with
// character references decoded once more. Fails only when the context ends.
Result<std::string> StripHTML(std::string_view html, const TextLimits& limits);
std::string StripHTML(std::string_view html);

// The markup as the parser is given it: comments, doctypes and processing instructions dropped,
// tags without their attributes, and start tags past `maxDepth` levels of nesting dropped together
// with their end tags. Text, and the contents of script, style and the other raw-text elements,
// are kept byte for byte. Linear in the input. With `textOnly`, tags are dropped too, script and
// style contents with them, and what is left is text with "<" and "&" as they were.
std::string BoundMarkup(std::string_view html, size_t maxDepth, bool textOnly = false);

// Runs of spaces and tabs become one space, lines lose leading and trailing spaces and tabs, three
// or more line feeds become two, and the whole is trimmed.
std::string cleanSpacesPreserveNewlines(std::string_view text);

}  // namespace quivra::integrations::google
