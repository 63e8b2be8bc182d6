#pragma once
// RFC 6570 URI templates: parse (errors with positions), give back the text, expand, match a URI.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quivra::uritemplate {

class Template;

Result<std::shared_ptr<const Template>> Parse(std::string_view text);
// The template's text as written.
const std::string& Raw(const Template& t);
// Variable names in order of first appearance.
std::vector<std::string> Varnames(const Template& t);
// Reverse match: the variable values a URI was expanded from; nullopt-like false when it does not match.
bool Match(const Template& t, std::string_view uri, std::map<std::string, std::string>* values);
// Expansion of string values (list/map values joined by the operator rules).
std::string Expand(const Template& t, const std::map<std::string, std::string>& values);

}  // namespace quivra::uritemplate
