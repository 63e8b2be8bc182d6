#pragma once
// Text templates with actions between "{{" and "}}" over a JSON value as data:
// field references (.a.b), ".", index, if/else/range/with/end, eq ne lt le gt ge and or not,
// len, printf, trim markers ("{{-" and "-}}"). Absent fields print "<no value>".
#include <boost/json/fwd.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quivra::texttemplate {

class Template;

// Parse errors carry the template name, line and column.
Result<std::shared_ptr<const Template>> Parse(std::string_view name, std::string_view text);
Result<std::string> Execute(const Template& tmpl, const boost::json::value& data);

}  // namespace quivra::texttemplate
