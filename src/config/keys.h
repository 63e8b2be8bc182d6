#pragma once
// Every key of the JSON configuration in one table: its path, type, default, description and
// whether it holds a secret. The loader's defaults, the unknown-key audit, secret resolution and
// the generated reference (docs/configuration.md) all read it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quivra::config {

struct ConfigKey {
  // Dotted JSON path; "[]" stands for any element of a list ("openApi.apis[].filePath").
  std::string_view path;
  std::string_view type;
  // What an absent (or, for numbers, zero) value becomes; empty when nothing is filled in.
  std::string_view defaultValue;
  // Secrets may name an environment variable ("QUIVRA_NAME" or "${NAME}") instead of holding the value.
  bool secret;
  std::string_view description;
};

std::span<const ConfigKey> ConfigKeys();

// The entry for `path` (any list indices written as "[]"); nullptr for a path not in the table.
const ConfigKey* FindConfigKey(std::string_view path);

// The default of a key whose default is a number / a text. A path without one is a programming
// error: it aborts, so every caller is exercised by the loader's own tests.
uint64_t NumberDefault(std::string_view path);
std::string TextDefault(std::string_view path);

// "openApi.apis[1].filePath" -> "openApi.apis[].filePath".
std::string GenericPath(std::string_view path);

// The member names the table lists directly under the record at `path` (a section such as
// "limits", a list element such as "openApi.apis[]", or "" for the top level); nullopt when the
// table has no record there.
std::optional<std::vector<std::string_view>> KnownKeys(std::string_view path);

// The Markdown reference of every key (docs/configuration.md).
std::string ConfigReference();

}  // namespace quivra::config
