// The queries of the staged-user, import-record and import-log stores. The
// staged-user query names its ordering by a fixed enumeration, never by text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "data/define/enums.h"
#include "data/platform/paging.h"

namespace tavix::dao {

// The paging records of the platform records.
using PageQuery = model::PageQuery;
using PageResult = model::PageResult;

inline PageResult GetPageInfo(const PageQuery& q, int64_t total) { return q.GetPageInfo(total); }

// The fixed orderings of a staged-user query.
enum class ImportUserOrder {
  kDefault,       // none asked: listings come newest first, id lists in database order
  kNewestFirst,   // id desc
  kAdminListing,  // match status, first letters of the first name, newest first
};

struct ImportUserQuery {
  std::optional<std::string> Key;  // fragment of "first last" or of the e-mail
  define::ImportUserSource Source = define::ImportUserSource::kQen;  // kQen: every source
  std::optional<PageQuery> Page;
  std::optional<int64_t> Status;
  std::vector<int64_t> Statuses;
  std::optional<int64_t> MatchStatus;  // applied when above 0
  std::vector<int64_t> MatchStatuses;
  ImportUserOrder Order = ImportUserOrder::kDefault;
  std::vector<std::string> ExcludeIDs;
  std::vector<std::string> IncludeIDs;
  std::string MatchWorkerID;
  std::optional<int64_t> Action;
  std::vector<int64_t> ExcludeActions;
  std::vector<int64_t> IncludeActions;
  std::vector<std::string> ExcludeThirdIDs;
  std::vector<std::string> IncludeThirdIDs;
  // A keyset page, newest first: the rows below this row id (none: from the
  // newest), at most Limit of them (none: all).
  std::optional<int64_t> BeforeRowID;
  std::optional<int64_t> Limit;
  // The rows without the searchable forms of their names and address, which
  // every write makes anew: for readers that do not show rows.
  bool WithoutSearchForms = false;
};

struct ImportRecordQuery {
  define::ImportUserSource Source = define::ImportUserSource::kQen;
  std::optional<PageQuery> Page;
  std::string Trigger;
  int64_t Status = 0;
};

struct ImportLogQuery {
  define::ImportUserSource Source = define::ImportUserSource::kQen;
  std::optional<PageQuery> Page;
  std::string RecordID;
  std::string Key;
  std::string Trigger;
  int64_t Action = 0;
};

}  // namespace tavix::dao
