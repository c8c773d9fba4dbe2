/*
 * Fills user and group records from named text values and derives a user's status from them.
 * SetFieldValue is called once per attribute and converts numbers and flags leniently, so bad text
 * becomes 0 or false instead of an error. The status methods read the stored fields, so they are
 * meaningful only after the attributes have been set.
 */
#include "data/directory/users.h"

#include <charconv>
#include <limits>

#include "data/define/account.h"
#include "frame/helper/checks.h"
#include "lib/utils/text.h"

namespace tavix::model {
namespace {

// A signed decimal: 0 when it does not read, the nearest limit beyond the
// range. A leading "+" is accepted.
int64_t ParseSignedOrZero(std::string_view text) {
  // The sign is noted up front because from_chars leaves v untouched on overflow and does not tell
  // which limit was passed.
  bool negative = !text.empty() && text.front() == '-';
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    // from_chars takes no "+", so it is stripped above; without this test "+-5" would then read as
    // -5.
    if (!digits.empty() && digits.front() == '-') return 0;
  }
  int64_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Tested before the range, so an overflowing number with trailing text gives 0, not a limit.
  if (r.ptr != digits.data() + digits.size() || digits.empty()) return 0;
  if (r.ec == std::errc::result_out_of_range) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  if (r.ec != std::errc()) return 0;
  return v;
}

// Matches whole texts exactly: "tRUE", " true" and "" are all false.
bool ParseFlag(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  for (auto t : kTrue) {
    if (text == t) return true;
  }
  return false;
}

}  // namespace

std::string_view String(UserAttributeStatus status) {
  switch (status) {
    case UserAttributeStatus::kNormal:
      return "normal";
    case UserAttributeStatus::kDisabled:
      return "disabled";
    case UserAttributeStatus::kExpired:
      return "expired";
    case UserAttributeStatus::kSuspended:
      return "suspended";
    case UserAttributeStatus::kNoEmail:
      return "no email address";
    case UserAttributeStatus::kInvalidEmail:
      return "invalid email address";
  }
  return "unknown";
}

// An unknown name is ignored and still returns Ok, and a repeated name overwrites the earlier
// value.
Status LdapUser::SetFieldValue(const FieldValue& value) {
  const std::string& tag = value.Name;
  const std::string& v = value.Value;
  if (tag == kTagUserId) {
    UniqueIdentifier = v;
  } else if (tag == kTagUserUid) {
    Uid = v;
  } else if (tag == kTagUserName) {
    Username = v;
  } else if (tag == kTagUserEmail) {
    Email = v;
  } else if (tag == kTagUserStatus) {
    UserAccountControl = ParseSignedOrZero(v);
  } else if (tag == kTagUserFirstName) {
    FirstName = v;
  } else if (tag == kTagUserLastName) {
    LastName = v;
  } else if (tag == kTagUserSuspended) {
    Suspended = ParseFlag(v);
  } else if (tag == kTagUserUpdateTime) {
    UpdateTime = v;
  } else if (tag == kTagUserDisplayName) {
    DisplayName = v;
  } else if (tag == kTagUserAccountExpires) {
    AccountExpires = ParseSignedOrZero(v);
  }
  return Ok();
}

bool LdapUser::IsExpiredAt(std::chrono::system_clock::time_point now) const {
  return define::IsAccountExpiredAt(AccountExpires, now);
}

bool LdapUser::IsExpired() const { return IsExpiredAt(std::chrono::system_clock::now()); }

// The first matching test wins, so a disabled user without an email is reported as disabled.
// Passing the same time for several users judges their expiry at one instant.
UserAttributeStatus LdapUser::AttributeStatusAt(std::chrono::system_clock::time_point now) const {
  if (IsDisabled()) return UserAttributeStatus::kDisabled;
  if (IsExpiredAt(now)) return UserAttributeStatus::kExpired;
  if (IsSuspended()) return UserAttributeStatus::kSuspended;
  // An email of blanks only counts as missing, not invalid; CheckEmail below gets the untrimmed
  // text.
  if (utils::TrimSpace(Email).empty()) return UserAttributeStatus::kNoEmail;
  if (!helper::CheckEmail(Email)) return UserAttributeStatus::kInvalidEmail;
  return UserAttributeStatus::kNormal;
}

UserAttributeStatus LdapUser::AttributeStatus() const {
  return AttributeStatusAt(std::chrono::system_clock::now());
}

Status LdapGroup::SetFieldValue(const FieldValue& value) {
  if (value.Name == kTagGroupId) {
    ID = value.Value;
  } else if (value.Name == kTagGroupName) {
    Name = value.Value;
  }
  return Ok();
}

}  // namespace tavix::model
