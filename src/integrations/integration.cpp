/*
 * Turns a configuration record into its connector by type: "google" is built from record.Config, a
 * construction error passes through unchanged, and other types are refused.
 */
#include "integrations/integration.h"

#include "integrations/google/gmail_integration.h"

namespace quivra::integrations {

Result<std::shared_ptr<Integration>> GetIntegration(const config::IntegrationConfig& record) {
  if (record.Type == "google") {
    auto g = google::New(record.Config);
    if (!g) return g.error();
    return std::shared_ptr<Integration>(std::move(*g));
  }
  return Error(ErrorKind::kInvalidInput, "unsupported integration type: " + record.Type);
}

}  // namespace quivra::integrations
