// What a fetch reads users from (`ImportDataSource`), the unit of work the
// staging runs on the worker pool (`Job`), and which data source serves
// which user source.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data/apitypes/import.h"
#include "data/define/enums.h"
#include "data/platform/paging.h"
#include "data/platform/transfer.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"

namespace tavix::importer {

// One unit of work on the worker pool: the staging of one fetched user.
class Job {
 public:
  virtual ~Job() = default;
  virtual models::ImportResultUser Do(const Context& ctx) = 0;
  // The user's id in the source, for the failure recorded when Do throws.
  virtual std::string ThirdUserID() const = 0;
};

class ImportDataSource {
 public:
  virtual ~ImportDataSource() = default;
  // The number of users the query selects.
  virtual Result<int64_t> Count(const Context& ctx, const model::ImportDataSourceQuery& query) = 0;
  // Every selected user.
  virtual Result<std::vector<model::ImportUserDTO>> Fetch(
      const Context& ctx, const model::ImportDataSourceQuery& query) = 0;
  // One page of the selection; empty past the end. The source may move the
  // pager's NextType and NextPageToken on.
  virtual Result<std::vector<model::ImportUserDTO>> FetchByPage(
      const Context& ctx, const model::ImportDataSourceQuery& query, model::NextPager& pager) = 0;
  virtual Result<std::vector<model::ImportGroupDTO>> FetchGroup(
      const Context& ctx, const model::ImportDataSourceQuery& query) = 0;
};

// The staged rows of the cloud directories' own imports: a source number
// outside the known sources, with an empty source key.
inline constexpr define::ImportUserSource kCloudStagedSource =
    static_cast<define::ImportUserSource>(9);

// Which data source serves a user source. By default LDAP (4) and Active
// Directory (5) are read through the directory import service, and Google
// Workspace (2), Entra ID (3) and source 9 by the import service itself; any
// other source has none ("unsupport source import").
using ImportDataSourceTable = std::map<define::ImportUserSource, std::shared_ptr<ImportDataSource>>;

}  // namespace tavix::importer
