#pragma once
// Text templates with actions between "{{" and "}}" over a JSON value as data:
// field references (.a.b), ".", index, if/else/range/with/end, eq ne lt le gt ge and or not,
// len, index, slice, printf, print, println, html, js, urlquery, variables ($, $x :=, $x =),
// break/continue, pipelines with "|", comments, trim markers ("{{-" and "-}}"). Absent fields print "<no value>".
#include <boost/json/fwd.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quivra::texttemplate {

class Template;

// Parse errors carry the template name, line and column.
Result<std::shared_ptr<const Template>> Parse(std::string_view name, std::string_view text);
// Data numbers print as doubles ("%v" form, exponent from 1e+06); absent map keys as "<no value>".
// Execution errors carry the template name, position and the failing action.
Result<std::string> Execute(const Template& tmpl, const boost::json::value& data);
// The name given to Parse.
const std::string& Name(const Template& tmpl);

}  // namespace quivra::texttemplate
