#include "config/catalogue.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_map>

namespace quivra::config {

TypeTable::Id TypeTable::Add(std::string name) {
  types_.push_back(Type{std::move(name), {}, {}});
  return static_cast<Id>(types_.size() - 1);
}

const std::shared_ptr<const SharedType>& TypeTable::At(Id id, uint32_t revision) const {
  const auto& r = types_[id].Renderings;
  // The last rendering made at or before the revision.
  auto it = std::upper_bound(r.begin(), r.end(), revision, [](uint32_t rev, const auto& e) { return rev < e.first; });
  return it == r.begin() ? r.front().second : std::prev(it)->second;
}

SharedTypeList TypeTable::Reach(const std::vector<Id>& roots, uint32_t revision) const {
  // Breadth-first in passes of ascending names; a name stands for the first type met with it.
  std::unordered_map<std::string_view, Id> byName;
  std::vector<Id> pending;
  auto meet = [&](Id id) {
    if (byName.emplace(types_[id].Name, id).second) pending.push_back(id);
  };
  for (Id r : roots) meet(r);
  SharedTypeList found;
  while (!pending.empty()) {
    std::vector<Id> pass = std::move(pending);
    pending.clear();
    std::sort(pass.begin(), pass.end(), [&](Id a, Id b) { return types_[a].Name < types_[b].Name; });
    for (Id id : pass) {
      if (types_[id].Renderings.empty()) continue;
      found.push_back(At(id, revision));
      for (Id next : types_[id].Refers) meet(next);
    }
  }
  // In the order reached: the declaration's own types first, then what they refer to, so an answer
  // cut short keeps the types nearest the function. A name stands once (byName saw to it).
  return found;
}

void TypeTable::ForEachType(const std::function<void(const SharedType&)>& fn) const {
  std::vector<const SharedType*> all;
  for (const auto& t : types_)
    if (!t.Renderings.empty()) all.push_back(t.Renderings.front().second.get());
  std::stable_sort(all.begin(), all.end(), [](const auto* a, const auto* b) { return a->Name < b->Name; });
  for (const SharedType* t : all) fn(*t);
}

std::shared_ptr<const SharedTypes::List> SharedTypes::list() const {
  if (table_) return std::make_shared<const List>(table_->Reach(roots_, revision_));
  if (list_) return list_;
  static const auto empty = std::make_shared<const List>();
  return empty;
}

void ForEachSharedType(const std::vector<ToolMetadata>& functions, const std::function<void(const SharedType&)>& fn) {
  std::set<const TypeTable*> read;
  for (const auto& m : functions) {
    for (const SharedTypes* list : {&m.InputSharedTypes, &m.OutputSharedTypes}) {
      if (const TypeTable* table = list->table()) {
        if (read.insert(table).second) table->ForEachType(fn);
        continue;
      }
      for (const auto& t : *list) fn(*t);
    }
  }
}

}  // namespace quivra::config
