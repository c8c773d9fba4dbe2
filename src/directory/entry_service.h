// The entry service: turns directory entries into users, groups and
// organisational units by the attribute mapping in use.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "data/directory/fetch.h"
#include "data/directory/users.h"
#include "data/platform/transfer.h"
#include "frame/cfgs/local_configs.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/log/logger.h"

namespace tavix::directory {

// Import records made of user entries read a page at a time: each page is
// parsed as it is added, so its entries may go once added. The records come
// out once every page is in (`Finish`), or as they are parsed (`TakeRecords`,
// then `Check` once every page is in).
class UserTransfer {
 public:
  virtual ~UserTransfer() = default;
  // `groups` are the group entries the membership is read from: the same
  // for every page, and kept as long as the transfer is.
  virtual void AddPage(const model::LDAPEntries& users, const model::LDAPEntries& groups) = 0;
  // The records of every page added, by the request's groups, source and
  // rules; fails as TransferAndFilterEntries does.
  virtual Result<std::vector<model::ImportUserDTO>> Finish(const Context& ctx,
                                                           const model::ImportEntriesReq& req) = 0;
  // The records of the users parsed since the last call, by `groups` and the
  // request's source and rules (its own group entries are not read).
  virtual Result<std::vector<model::ImportUserDTO>> TakeRecords(
      const Context& ctx, const model::ImportEntriesReq& req, const model::LDAPEntries& groups) = 0;
  // The whole read judged once every page is in: fails when most user entries
  // lack an identifier, as Finish does.
  virtual Status Check() = 0;
};

class DirectoryEntryService {
 public:
  virtual ~DirectoryEntryService() = default;
  // The list operations leave out entries that cannot be parsed and never
  // fail; results keep the order of the entries.
  virtual Result<std::vector<model::LdapGroup>> ParseGroupEntries(
      const Context& ctx, const model::LDAPEntries& entries,
      const model::LdapIntegrationConfig& mapping) = 0;
  virtual Result<std::vector<model::AdOu>> ParseOuEntries(
      const Context& ctx, const model::LDAPEntries& entries,
      const model::LdapIntegrationConfig& mapping) = 0;
  // Users with their group DNs by the association of the mapping.
  virtual Result<std::vector<model::LdapUser>> ParseUserEntries(
      const Context& ctx, const model::ImportEntriesReq& req) = 0;
  // One user without an object-class test; nothing when the schema has no
  // user object; "attrMapping is nil" without a mapping.
  virtual Result<std::optional<model::LdapUser>> ParseUserEntry(
      const Context& ctx, const model::LDAPEntry& entry,
      const model::LdapIntegrationConfig* mapping) = 0;
  // The users of the entries as import records, narrowed by the request's
  // source and rules, with the platform groups the rules give them.
  virtual Result<std::vector<model::ImportUserDTO>> TransferAndFilterEntries(
      const Context& ctx, const model::ImportEntriesReq& req) = 0;
  // A transfer of the user entries of a fetch page by page, parsed by
  // `mapping`; each record also carries its id by `previous_id` when given.
  virtual std::unique_ptr<UserTransfer> StartTransfer(
      const model::LdapIntegrationConfig& mapping,
      std::optional<model::FieldAttribute> previous_id) = 0;
};

std::unique_ptr<DirectoryEntryService> NewImportEntryService(
    std::shared_ptr<cfgs::LocalConfigs> configs, log::LoggerPtr logger);

}  // namespace tavix::directory
