// A confirm run's results as they are held: one packed string each, its flags
// and action, then its texts, the staged id first.
#include <cstdint>
#include <cstring>

#include "importer/confirm_context.h"

namespace tavix::importer {
namespace {

// Bits of the first byte: a failed result that carries a platform user has 1 | 2 = 3.
constexpr char kFailed = 1;
constexpr char kHasUser = 2;
// The flags byte and the action come before the staged id.
constexpr size_t kIdAt = 1 + sizeof(po::ImportAction);

// The order written here is the order operator[] reads back, and IdKey relies on the staged id
// coming first; change them together.
std::string Pack(const ConfirmResult& r) {
  std::string out;
  out.reserve(64 + r.FirstName.size() + r.LastName.size() + r.Email.size() + r.Msg.size());
  out += static_cast<char>((r.Failed ? kFailed : 0) | (r.QrvUser ? kHasUser : 0));
  // The action's raw bytes are copied since they land at offset 1, where a direct typed read could
  // be misaligned.
  char action[sizeof r.Action];
  std::memcpy(action, &r.Action, sizeof action);
  out.append(action, sizeof action);
  for (const std::string* text :
       {&r.ImportUserID, &r.UserID, &r.FirstName, &r.LastName, &r.Email, &r.Msg}) {
    strings::AppendPacked(out, *text);
  }
  // Written last and only when present, so kHasUser must tell the reader whether two more texts
  // follow.
  if (r.QrvUser) {
    strings::AppendPacked(out, r.QrvUser->UserId);
    strings::AppendPacked(out, r.QrvUser->Name);
  }
  out.shrink_to_fit();
  return out;
}

}  // namespace

ConfirmResultList::ConfirmResultList(std::initializer_list<ConfirmResult> results) {
  assign(results.begin(), results.end());
}

void ConfirmResultList::push_back(const ConfirmResult& r) { packed_.push_back(Pack(r)); }

// Packs the whole result anew, as a changed text can change the length; `at` must be an existing
// position.
void ConfirmResultList::Set(size_t at, const ConfirmResult& r) { packed_[at] = Pack(r); }

// Unpacks a fresh copy: a change to it reaches the list only through Set.
ConfirmResult ConfirmResultList::operator[](size_t at) const {
  const std::string& in = packed_[at];
  ConfirmResult r;
  const char flags = in[0];
  r.Failed = (flags & kFailed) != 0;
  std::memcpy(&r.Action, in.data() + 1, sizeof r.Action);
  size_t pos = kIdAt;
  for (std::string* text :
       {&r.ImportUserID, &r.UserID, &r.FirstName, &r.LastName, &r.Email, &r.Msg}) {
    *text = strings::ReadPacked(in, pos);
  }
  if (flags & kHasUser) {
    ConfirmResult::PlatformUser u;
    u.UserId = strings::ReadPacked(in, pos);
    u.Name = strings::ReadPacked(in, pos);
    r.QrvUser = std::move(u);
  }
  return r;
}

// The id in its packed form, found without unpacking the rest; the view points into the held
// string, so replacing that entry ends its validity.
std::string_view ConfirmResultList::IdKey(size_t at) const {
  const std::string& in = packed_[at];
  return std::string_view(in).substr(kIdAt, strings::PackedSize(in, kIdAt));
}

}  // namespace tavix::importer
