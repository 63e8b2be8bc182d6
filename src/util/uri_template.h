#pragma once
// RFC 6570 URI templates: parse (errors with positions), give back the text, expand, match a URI.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace quivra::uritemplate {

class Template;

// A variable's value: a single text, a list of texts, or key/value pairs (associative array).
struct Value {
  enum class Kind { String, List, Map };
  Kind kind = Kind::String;
  // String: exactly one item. List: the items. Map: key, value, key, value, ...
  std::vector<std::string> items;

  static Value Str(std::string s) { return Value{Kind::String, {std::move(s)}}; }
  static Value List(std::vector<std::string> items) { return Value{Kind::List, std::move(items)}; }
  static Value Pairs(std::vector<std::string> flat) { return Value{Kind::Map, std::move(flat)}; }
  bool operator==(const Value&) const = default;
};

Result<std::shared_ptr<const Template>> Parse(std::string_view text);
// The template's text as written.
const std::string& Raw(const Template& t);
// Variable names in order of first appearance.
std::vector<std::string> Varnames(const Template& t);
// Reverse match: the variable values a URI was expanded from; false when it does not match.
// Every value is given back as one decoded text (lists and pairs joined with ",").
bool Match(const Template& t, std::string_view uri, std::map<std::string, std::string>* values);
// Reverse match keeping the kind of each value: exploded variables give lists (or pairs when
// their items read "key=value"), a non-exploded variable whose text holds unencoded commas
// gives a list. Variables absent from the URI are absent from `values`.
bool MatchValues(const Template& t, std::string_view uri, std::map<std::string, Value>* values);
// Expansion of string values.
std::string Expand(const Template& t, const std::map<std::string, std::string>& values);
// Expansion of typed values (lists and pairs follow the operator and explode rules).
std::string ExpandValues(const Template& t, const std::map<std::string, Value>& values);

}  // namespace quivra::uritemplate
