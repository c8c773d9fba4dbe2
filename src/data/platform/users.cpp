/*
 * Maps a user to a log entity and answers role questions from the first role, guarding empty
 * lists.
 */
#include "data/platform/users.h"

namespace tavix::model {

Entity User::GetSystemlogEntity() const {
  Entity e;
  e.Type = "user";
  e.ID = UserId;
  e.DisplayName = Name;
  return e;
}

bool Roles::IsOwner() const { return !empty() && front().SystemKey == "owner"; }

std::optional<Role> Roles::Single() const {
  if (empty()) return std::nullopt;
  return front();
}

}  // namespace tavix::model
