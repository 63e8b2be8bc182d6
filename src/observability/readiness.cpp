/*
 * Keeps a list of named checks, runs them and writes the failures as JSON. Add stores a check
 * under the lock, Evaluate runs a copy of the list and collects the failing ones, and
 * ReadinessBody treats an empty result as ready.
 */
#include "observability/readiness.h"

#include <exception>

#include "util/json_writer.h"

namespace quivra::observability {

void Readiness::Add(ReadinessCheck check) {
  std::lock_guard lk(mu_);
  checks_.push_back(std::move(check));
}

std::vector<FailingCheck> Readiness::Evaluate(const Context& ctx, std::chrono::milliseconds perCheck) const {
  std::vector<ReadinessCheck> checks;
  {
    std::lock_guard lk(mu_);
    // Because a copy is run, a check may itself call Add without a deadlock; what it adds first
    // runs in the next call.
    checks = checks_;
  }
  std::vector<FailingCheck> failing;
  for (const auto& c : checks) {
    Context bounded = ctx.WithTimeout(perCheck);
    std::optional<std::string> why;
    try {
      // Calling an empty std::function would throw, so a check without one is reported as failing.
      why = c.failure ? c.failure(bounded) : std::optional<std::string>("no check function");
    } catch (const std::exception& e) {
      why = std::string("check failed: ") + e.what();
    } catch (...) {
      why = std::string("check failed");
    }
    bounded.Cancel();
    if (why) failing.push_back({c.name, std::move(*why)});
  }
  return failing;
}

std::string ReadinessBody(const std::vector<FailingCheck>& failing) {
  if (failing.empty()) return "{\"ready\":true}\n";
  std::string out = "{\"ready\":false,\"failing\":[";
  for (size_t i = 0; i < failing.size(); ++i) {
    if (i) out += ',';
    out += "{\"check\":";
    AppendJsonString(out, failing[i].check, true);
    out += ",\"reason\":";
    AppendJsonString(out, failing[i].reason, true);
    out += '}';
  }
  out += "]}\n";
  return out;
}

ReadinessCheck FlagCheck(std::string name, std::shared_ptr<const std::atomic<bool>> flag, std::string reason) {
  // The captured shared_ptr keeps the flag alive for as long as the check exists.
  return {std::move(name), [flag = std::move(flag), reason = std::move(reason)](const Context&) -> std::optional<std::string> {
            if (flag->load()) return std::nullopt;
            return reason;
          }};
}

}  // namespace quivra::observability
