#include "catalogue/catalogue_holder.h"

namespace quivra::catalogue {

CatalogueHolder::CatalogueHolder() : CatalogueHolder(Finish(Catalogue{})) {}

CatalogueHolder::CatalogueHolder(std::shared_ptr<Catalogue> first) { Publish(std::move(first)); }

std::shared_ptr<const Catalogue> CatalogueHolder::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

void CatalogueHolder::Publish(std::shared_ptr<Catalogue> next) {
  if (!next) return;
  std::shared_ptr<const Catalogue> previous;  // released outside the lock: it may be the last holder
  std::lock_guard lock(mu_);
  next->generation = ++generation_;
  previous = std::move(current_);
  current_ = std::move(next);
}

Status CatalogueHolder::Update(const std::function<Status(Catalogue& draft)>& change) {
  std::lock_guard writer(writerMu_);
  Catalogue draft = Draft(*Current());
  if (Status s = change(draft); !s) return s;
  Publish(Finish(std::move(draft)));
  return Ok();
}

std::vector<std::string> CatalogueHolder::UnavailableUpstreams() const {
  auto cat = Current();
  std::vector<std::string> out;
  // Named by namespace and place in the configuration: a URL may carry credentials.
  for (const auto& u : cat->Unavailable)
    out.push_back(u.ns + " (mcpApi.servers[" + std::to_string(u.server) + "])");
  return out;
}

}  // namespace quivra::catalogue
