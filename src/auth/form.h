#pragma once
// Form and query texts ("a=1&b=x+y"): reading them, and writing them with names in ascending order.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quivra::auth {

using FormValues = std::vector<std::pair<std::string, std::string>>;

// Decoded pairs in order ("+" is a space); nothing when an escape is malformed.
std::optional<FormValues> ParseForm(std::string_view encoded);
// The first value of `name`, empty when absent.
std::string FirstValue(const FormValues& values, std::string_view name);
// Replaces every value of `name` by `value` (appended when absent).
void SetValue(FormValues& values, const std::string& name, const std::string& value);
// Names in ascending order (values of one name in their order), everything but letters, digits
// and "-._~" escaped, a space as "+".
std::string EncodeForm(FormValues values);

// `url` with its query replaced by `query` (the fragment is kept).
std::string WithQuery(const std::string& url, const std::string& query);
// The query of `url`, without "?" and fragment.
std::string QueryOf(const std::string& url);

}  // namespace quivra::auth
