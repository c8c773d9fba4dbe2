// The staging of fetched users: the job context of one fetch (the platform's
// users and memberships, read once), the matching rule and the job that
// stages one user in `import_user`.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "data/platform/transfer.h"
#include "data/platform/users.h"
#include "data/po/import_options.h"
#include "data/po/import_user_po.h"
#include "importer/import_data_source.h"
#include "lib/strings/key_index.h"
#include "lib/strings/packed.h"
#include "lib/utils/text.h"

namespace tavix::importer {

class importService;

// A platform user as the store keeps it: the fields that matching and
// staging read, as views of the store's texts.
class PlatformUser {
 public:
  std::string_view unique_id() const { return Text(kId); }
  std::string_view first_name() const { return Text(kFirstName); }
  std::string_view last_name() const { return Text(kLastName); }
  std::string_view email() const { return Text(kEmail); }
  // `email` when the platform left it empty.
  std::string_view user_email() const { return Text(kUserEmail); }
  std::string_view status() const { return Text(kStatus); }  // "DEACTIVATED" for a deactivated user
  std::optional<bool> allow_directory_update_attributes() const {
    if (allow_ < 0) return std::nullopt;
    return allow_ == 1;
  }

 private:
  friend class PlatformUsers;
  enum Field : uint8_t {
    kId,
    kFirstName,
    kLastName,
    kEmail,
    kUserEmail,
    kStatus,
    kEmailKey,  // the e-mail key, or the id for a user without an e-mail
    kNameKey,
    kFields
  };
  std::string_view Text(Field f) const;

  // The fields' texts one after the other, each ending at its `ends_`; a
  // field the same as an earlier one (`same_`) is not stored again.
  const char* text_ = nullptr;
  std::array<uint32_t, kFields> ends_{};
  std::array<Field, kFields> same_{};  // the field whose text this one shows
  int8_t allow_ = -1;                  // -1 unset, 0 false, 1 true
};

// The platform's users in platform order, with the e-mail, id and name
// indexes into that one store: a user is its fields' bytes in the store's
// text blocks, a record of some 60 bytes and a few index slots.
class PlatformUsers {
 public:
  // Without `by_name` there is no name index, and ByName finds nobody: for a
  // matching that never matches by names.
  explicit PlatformUsers(bool by_name = true) : by_name_on_(by_name) {}
  // Moves keep the views valid; a copy would not.
  PlatformUsers(PlatformUsers&&) = default;
  PlatformUsers& operator=(PlatformUsers&&) = default;
  PlatformUsers(const PlatformUsers&) = delete;
  PlatformUsers& operator=(const PlatformUsers&) = delete;
  void Reserve(size_t n);
  // Adds a user; a later user with the same e-mail key or id replaces the
  // earlier one in that index, the name index keeps the first.
  void Add(const model::User& user);

  const PlatformUser* ByEmail(std::string_view email) const;
  const PlatformUser* ById(std::string_view id) const;
  // The first user in platform order with these names, case ignored.
  const PlatformUser* ByName(std::string_view first, std::string_view last) const;
  size_t size() const { return users_.size(); }

 private:
  auto KeyOf(PlatformUser::Field f) const {
    return [this, f](uint32_t at) { return users_[at].Text(f); };
  }

  bool by_name_on_;
  std::deque<PlatformUser> users_;  // a deque: the records never move
  strings::TextArena texts_;
  strings::KeyIndex by_email_;
  strings::KeyIndex by_id_;
  strings::KeyIndex by_name_;
};

// The e-mail key every matching uses (lib/utils/text.h).
using utils::EmailKey;

// A staged row as the import's debug lines show it; the listing's lines
// (`full` false) leave out the third-party id, the group ids and the type.
nlohmann::json StagedRowJson(const po::ImportUser& row, bool full = true);

struct SyncJobContext {
  importService* service = nullptr;
  po::ImportOptions Options;
  std::string ImportType;
  define::ImportUserSource Source = define::ImportUserSource::kQen;
  std::string PmID;
  PlatformUsers Users;  // by e-mail key and by unique id
  std::map<std::string, std::vector<std::string>> AllUserInGroups;
};
using SyncJobContextPtr = std::shared_ptr<const SyncJobContext>;

// Builds the job context of one fetch.
Result<SyncJobContextPtr> GetSyncJobContext(importService& service, std::string import_type,
                                            define::ImportUserSource source);

// The matching rule: an exact match by e-mail key, else (with the partial
// switch at 1) the first platform user with the same names, else none.
std::pair<const PlatformUser*, po::MatchStatus> GetImportMatchStatus(
    const PlatformUsers& users, const model::ImportUserDTO& user, int64_t allow_partial_match);

// Stages a page of fetched users, each id once: one look-up of the page's
// staged rows, the matching in memory, the new rows through one `InsertPage`
// and the changed ones through one `UpdatePage`. Each user's outcome is its
// own, in the page's order: a row the store refuses fails alone, and a page
// whose look-up fails is looked up again user by user. A row that an update
// would leave as it is stored is not written. Pages of different users may
// be staged at once. `written`, when given, gets the number of rows the page
// inserted or updated.
std::vector<models::ImportResultUser> StagePage(const SyncJobContext& ctx,
                                                std::vector<model::ImportUserDTO> users,
                                                size_t* written = nullptr);

// The row a fetched user makes of a stored row of another identifier that
// it takes over: the row gets the user's id, keeps its unique id, binding and
// status, and is re-staged as the user's own stored row would be.
po::ImportUser TakeOverRow(const SyncJobContext& ctx, model::ImportUserDTO user,
                           const po::ImportUser& row);

// Stages one fetched user (a page of one).
class SyncJob final : public Job {
 public:
  SyncJob(SyncJobContextPtr ctx, model::ImportUserDTO user)
      : job_ctx_(std::move(ctx)), user_(std::move(user)) {}

  models::ImportResultUser Do(const Context& ctx) override;
  std::string ThirdUserID() const override { return user_.ID; }

 private:
  SyncJobContextPtr job_ctx_;
  model::ImportUserDTO user_;
};

}  // namespace tavix::importer
