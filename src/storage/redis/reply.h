#pragma once
// Values exchanged with Redis: a command is its argument vector, a reply is a small tree.
#include <cstdint>
#include <string>
#include <vector>

namespace quivra::storage::redis {

// One command as its arguments, sent as bulk strings ("SET", key, value, "EX", "60").
using Command = std::vector<std::string>;

struct Reply {
  enum class Type { kNil, kString, kStatus, kInteger, kArray, kError };
  Type type = Type::kNil;
  std::string str;             // kString, kStatus, kError
  int64_t integer = 0;         // kInteger
  std::vector<Reply> elements; // kArray

  bool isNil() const { return type == Type::kNil; }
  bool isError() const { return type == Type::kError; }
};

}  // namespace quivra::storage::redis
