// Paging of listings and of reads from a source.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data/apitypes/schema.h"

namespace tavix::model {

// The page a listing answered.
struct PageResult {
  int64_t Page = 0;   // from 1
  int64_t Num = 0;    // the page size; -1 for all rows
  int64_t Total = 0;  // rows over all pages

  // Rows before the page: (Page - 1) * Num, never below 0; a page below 1
  // counts as page 1.
  int64_t Offset() const;

  bool operator==(const PageResult&) const = default;
  TAVIX_API_RECORD(PageResult, TAVIX_FIELD(Page, "page"), TAVIX_FIELD(Num, "num"),
                   TAVIX_FIELD(Total, "total"));
};

// The page a listing asks for ("page_size" and "page_num" of a request).
struct PageQuery {
  int64_t PageSize = 0;  // -1 for all rows
  int64_t PageNum = 0;   // from 1

  // The page answered for `total` rows: page 1 when there are none, the
  // asked page while it starts before the end, else the last page. A page
  // size of 0 gives an empty first page; a page number below 1 is read as 1.
  PageResult GetPageInfo(int64_t total) const;

  bool operator==(const PageQuery&) const = default;
  TAVIX_API_RECORD(PageQuery, TAVIX_FIELD(PageSize, "PageSize"), TAVIX_FIELD(PageNum, "PageNum"));
};

// The cursor of a paged read from a source.
struct NextPager {
  std::string NextType;
  std::string NextPageToken;
  int64_t PageNum = 0;  // from 0
  int64_t PageSize = 0;
  // Set by a directory source with its last page: the DNs of the parts of
  // the directory its read could not show (referrals).
  std::vector<std::string> Unseen;

  bool operator==(const NextPager&) const = default;
  TAVIX_API_RECORD(NextPager, TAVIX_FIELD(NextType, "NextType"),
                   TAVIX_FIELD(NextPageToken, "NextPageToken"), TAVIX_FIELD(PageNum, "PageNum"),
                   TAVIX_FIELD(PageSize, "PageSize"),
                   TAVIX_FIELD(Unseen, "Unseen", models::kOmitEmpty));
};

}  // namespace tavix::model
