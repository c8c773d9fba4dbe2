/*
 * Builds a group's path name from its ancestor ids and looks groups up by a linear scan that
 * returns a copy, so changing the result leaves the list alone.
 */
#include "data/platform/groups.h"

namespace tavix::model {

std::string QRVGroup::GetFullName(const std::map<std::string, std::string>& names) const {
  if (!UpIds || UpIds->empty()) return Name;
  std::string out;
  for (const auto& id : *UpIds) {
    auto it = names.find(id);
    if (it == names.end()) continue;
    out += it->second;
    out += " / ";
  }
  return out + Name;
}

std::optional<QRVGroup> QRVGroups::GetById(std::string_view id) const {
  for (const auto& g : *this) {
    if (g.UniqueId == id) return g;
  }
  return std::nullopt;
}

}  // namespace tavix::model
