/*
 * Points the process-wide log sink at a mutex-guarded vector and switches the format to JSON, so a
 * test can search what the code under test logged.
 */
#pragma once
// Collects log lines written while it lives.
#include <mutex>
#include <string>
#include <vector>

#include "util/log.h"

namespace quivra::testing {

class LogCapture {
 public:
  LogCapture() {
    log::SetFormat(log::Format::kJson);
    log::SetSink([this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
    });
  }
  // The sink lambda holds this, so it has to go before the members do. The format returns to text,
  // whatever it was before.
  ~LogCapture() {
    log::SetSink(nullptr);
    log::SetFormat(log::Format::kText);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard l(mu_);
    return lines_;
  }
  bool Has(const std::string& fragment) const {
    for (const auto& l : Lines())
      if (l.find(fragment) != std::string::npos) return true;
    return false;
  }
  // Counts matching lines, so a fragment that occurs twice in one line adds one.
  size_t Count(const std::string& fragment) const {
    size_t n = 0;
    for (const auto& l : Lines())
      if (l.find(fragment) != std::string::npos) ++n;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace quivra::testing
