#pragma once
// The catalogue in service: the latest published snapshot, and the one way to change it.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "util/error.h"

namespace quivra::catalogue {

// Holds the published catalogue. Readers take one snapshot per request (Current) and use only
// it, so a request sees one consistent catalogue even while a newer one is published; a
// snapshot stays alive as long as someone holds it.
//
// Shared across threads. `mu_` guards `current_` and is held only to copy or swap the pointer.
// `writerMu_` makes changes one at a time (a change drafts from the current catalogue, so two
// at once would lose one); it is held while a change is built, never by readers. Lock order:
// `writerMu_` before `mu_`.
class CatalogueHolder {
 public:
  // Starts with an empty, indexed catalogue.
  CatalogueHolder();
  explicit CatalogueHolder(std::shared_ptr<Catalogue> first);

  std::shared_ptr<const Catalogue> Current() const;

  // Publishes a finished catalogue as the next generation.
  void Publish(std::shared_ptr<Catalogue> next);

  // Drafts from the current catalogue, lets `change` fill the draft and publishes the result.
  // An error from `change` publishes nothing.
  Status Update(const std::function<Status(Catalogue& draft)>& change);

  // Namespaces of the upstream MCP servers whose functions are missing ("ns (url)"), for a
  // readiness check; empty when every configured source is in.
  std::vector<std::string> UnavailableUpstreams() const;

 private:
  mutable std::mutex mu_;
  std::mutex writerMu_;
  std::shared_ptr<const Catalogue> current_;  // guarded by mu_
  uint64_t generation_ = 0;                   // guarded by mu_
};

}  // namespace quivra::catalogue
