// Paging and the queries of the staged-user, import-record and import-log
// stores.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "data/define/enums.h"

namespace tavix::dao {

// A page request; a page size of -1 asks for every row.
struct PageQuery {
  int64_t PageSize = 0;
  int64_t PageNum = 0;
};

struct PageResult {
  int64_t Page = 0;  // the page answered, from 1
  int64_t Num = 0;   // the page size
  int64_t Total = 0;

  // The first row of the page: (Page - 1) * Num, never negative.
  int64_t Offset() const;
  bool operator==(const PageResult&) const = default;
};

// The page answered for `total` rows: the asked page, or the last one when
// the asked page lies past the end; page 1 when there are no rows. A page
// number below 1 reads as 1; a page size of 0 answers an empty first page.
PageResult GetPageInfo(const PageQuery& q, int64_t total);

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
