#include "sandbox/console.h"

#include <algorithm>
#include <vector>

#include "util/format.h"

namespace quivra::sandbox {

namespace {

void render(const boost::json::value& v, std::string& out) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "<nil>";
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      return;
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      return;
    case boost::json::kind::double_:
      out += FormatNumberV(v.get_double(), 21);
      return;
    case boost::json::kind::string:
      out.append(v.get_string().data(), v.get_string().size());
      return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& el : v.get_array()) {
        if (!first) out += ' ';
        first = false;
        render(el, out);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      std::sort(members.begin(), members.end(),
                [](auto* a, auto* b) { return a->key() < b->key(); });
      out += "map[";
      bool first = true;
      for (auto* kv : members) {
        if (!first) out += ' ';
        first = false;
        out.append(kv->key().data(), kv->key().size());
        out += ':';
        render(kv->value(), out);
      }
      out += ']';
      return;
    }
  }
}

}  // namespace

std::string RenderConsoleValue(const boost::json::value& v) {
  std::string out;
  render(v, out);
  return out;
}

void AppendLogLine(std::string& buffer, std::string_view line) {
  if (buffer.size() + line.size() < kMaxLogBytes) {
    buffer.append(line);
    return;
  }
  if (buffer.size() < kLogsTruncatedMarker.size() ||
      buffer.compare(buffer.size() - kLogsTruncatedMarker.size(), kLogsTruncatedMarker.size(),
                     kLogsTruncatedMarker) != 0) {
    buffer.append(kLogsTruncatedMarker);
  }
}

}  // namespace quivra::sandbox
