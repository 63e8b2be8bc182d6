#pragma once
// Readiness: named checks registered in server assembly, all run for each /readyz request.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/context.h"

namespace quivra::observability {

// One condition the process needs before it can serve. `failure` says why it does not hold, or
// nothing when it does; it must finish by the context's deadline.
struct ReadinessCheck {
  std::string name;
  std::function<std::optional<std::string>(const Context&)> failure;
};

struct FailingCheck {
  std::string check;
  std::string reason;
};

// Thread-safe: `mu_` guards the list; checks run outside it.
class Readiness {
 public:
  void Add(ReadinessCheck check);
  // Runs every check in registration order, each with at most `perCheck` of `ctx`'s time; a check
  // that throws fails with its message.
  std::vector<FailingCheck> Evaluate(const Context& ctx, std::chrono::milliseconds perCheck) const;

 private:
  mutable std::mutex mu_;
  std::vector<ReadinessCheck> checks_;
};

// The /readyz body: {"ready":true} or {"ready":false,"failing":[{"check":...,"reason":...},...]}.
std::string ReadinessBody(const std::vector<FailingCheck>& failing);

// A check that fails with `reason` until `flag` is set.
ReadinessCheck FlagCheck(std::string name, std::shared_ptr<const std::atomic<bool>> flag, std::string reason);

}  // namespace quivra::observability
