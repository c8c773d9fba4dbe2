// The identity-provider configuration (`idp`) and the users, groups and
// memberships pushed over SCIM (`scim_user`, `scim_group`,
// `scim_group_member`). Reads see live rows only (CheckIdExist and Restore
// of IdpDao see deleted ones too); look-ups answer (row or nothing, error),
// and a failing statement is an error, never "absent".
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "data/dao/scim_condition.h"
#include "data/db/database_service.h"
#include "data/po/idp_po.h"
#include "data/po/scim_po.h"
#include "lib/clock/clock.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"

namespace tavix::dao {

class IdpDao {
 public:
  virtual ~IdpDao() = default;

  // Whether any row, live or deleted, has this unique id.
  virtual Result<bool> CheckIdExist(const Context& ctx, std::string_view unique_id) = 0;
  virtual Status Delete(const Context& ctx, std::string_view unique_id) = 0;
  // The status of the live row whose token hash (lower-case hex SHA-256) is
  // `hash`.
  virtual Result<std::optional<po::IdpStatus>> ExistByAPIKeyHash(const Context& ctx,
                                                                 std::string_view hash) = 0;
  virtual Result<std::optional<po::IdpPO>> GetByUniqueId(const Context& ctx,
                                                         std::string_view unique_id) = 0;
  // The live row with the highest id.
  virtual Result<std::optional<po::IdpPO>> GetLast(const Context& ctx) = 0;
  virtual Status Insert(const Context& ctx, po::IdpPO& row) = 0;
  // Clears deleted_at of every row with this unique id.
  virtual Status Restore(const Context& ctx, std::string_view unique_id) = 0;
  // Writes the row's non-empty fields into the live rows with its unique id.
  virtual Status Update(const Context& ctx, const po::IdpPO& row) = 0;
  // last_sync_time = now (Unix seconds) on every live row with status 1.
  virtual Status UpdateLastSyncTime(const Context& ctx) = 0;
};

// What a Search answers: the page of rows and the number of all matches.
template <typename Row>
struct SearchResult {
  std::vector<Row> rows;
  int64_t total = 0;
};

// The operations the three SCIM stores share.
template <typename Row>
class ScimStore {
 public:
  virtual ~ScimStore() = default;

  virtual Result<int64_t> Count(const Context& ctx) = 0;
  virtual Status Create(const Context& ctx, Row& row) = 0;
  virtual Status Delete(const Context& ctx, std::string_view unique_id) = 0;
  virtual Status DeleteAll(const Context& ctx) = 0;
  virtual Result<std::optional<Row>> GetByID(const Context& ctx, std::string_view unique_id) = 0;
  // The live rows matching `condition` (every row without one): the total,
  // then at most `limit` rows (when above 0) after `offset` (when above 0),
  // in id order.
  virtual Result<SearchResult<Row>> Search(const Context& ctx,
                                           const std::optional<ScimCondition>& condition,
                                           int64_t offset, int64_t limit) = 0;
  // Writes the row's non-empty fields into the live rows with its unique id.
  virtual Status Update(const Context& ctx, const Row& row) = 0;
};

class ScimUserDao : public ScimStore<po::ScimUserPO> {
 public:
  virtual Result<std::vector<po::ScimUserPO>> GetByIDs(const Context& ctx,
                                                       const std::vector<std::string>& ids) = 0;
  virtual Result<std::optional<po::ScimUserPO>> GetByUserID(const Context& ctx,
                                                            std::string_view user_id) = 0;
  // Exact text, compared encrypted.
  virtual Result<std::optional<po::ScimUserPO>> GetByUsername(const Context& ctx,
                                                              std::string_view username) = 0;
  virtual Result<std::vector<std::string>> GetUserIDsByIDs(const Context& ctx,
                                                           const std::vector<std::string>& ids) = 0;
  virtual Result<std::vector<po::ScimUserPO>> ListAll(const Context& ctx) = 0;
  // Update, with the external id written even when empty: a replaced user
  // without one has none.
  virtual Status UpdateWithExternalID(const Context& ctx, const po::ScimUserPO& row) = 0;
};

class ScimGroupDao : public ScimStore<po::ScimGroupPO> {
 public:
  virtual Result<std::optional<po::ScimGroupPO>> GetByGroupID(const Context& ctx,
                                                              std::string_view group_id) = 0;
  virtual Result<std::vector<po::ScimGroupPO>> GetByIDs(const Context& ctx,
                                                        const std::vector<std::string>& ids) = 0;
  // Exact text, compared encrypted.
  virtual Result<std::optional<po::ScimGroupPO>> GetByName(const Context& ctx,
                                                           std::string_view name) = 0;
  virtual Result<std::vector<po::ScimGroupPO>> ListAll(const Context& ctx) = 0;
  // Update, with the external id written even when empty: a group replaced
  // without one has none.
  virtual Status UpdateWithExternalID(const Context& ctx, const po::ScimGroupPO& row) = 0;
};

// Memberships are written 50 to a statement.
inline constexpr size_t kMemberBatch = 50;

class ScimGroupMemberDao : public ScimStore<po::ScimGroupMember> {
 public:
  // 50 rows a statement; a longer list in one transaction, all or nothing.
  virtual Status BatchCreate(const Context& ctx, std::vector<po::ScimGroupMember>& rows) = 0;
  virtual Status DeleteByIds(const Context& ctx, const std::vector<std::string>& ids) = 0;
  virtual Status DeleteByUpID(const Context& ctx, std::string_view up_id) = 0;
  virtual Result<std::vector<po::ScimGroupMember>> GetByTypeID(const Context& ctx,
                                                               std::string_view type,
                                                               std::string_view value) = 0;
  virtual Result<std::vector<po::ScimGroupMember>> GetByUpID(const Context& ctx,
                                                             std::string_view up_id) = 0;
  virtual Result<std::vector<po::ScimGroupMember>> GetByUpIDs(
      const Context& ctx, const std::vector<std::string>& up_ids) = 0;
};

std::unique_ptr<IdpDao> NewIdpDao(std::shared_ptr<db::DatabaseService> db,
                                  clock::ClockPtr clock = nullptr);
std::unique_ptr<ScimUserDao> NewScimUserDao(std::shared_ptr<db::DatabaseService> db);
std::unique_ptr<ScimGroupDao> NewScimGroupDao(std::shared_ptr<db::DatabaseService> db);
std::unique_ptr<ScimGroupMemberDao> NewScimGroupMemberDao(std::shared_ptr<db::DatabaseService> db);

}  // namespace tavix::dao
