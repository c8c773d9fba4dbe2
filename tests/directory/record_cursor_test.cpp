// A task's read handed over a page at a time: the pages cut from the reader's
// records, the bound on what the read runs ahead, its failure, and its stop.
#include "directory/record_cursor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

namespace tavix::directory {
namespace TAVIX_TEST_UNIT {

// Drives a RecordCursor from both ends: a reader pushes chunks of records into a sink while the
// test pulls pages with Next. The two sides run at the same time, so state they share is atomic, a
// latch, or read after the cursor is gone. Records numbers users through a running counter, so a
// lost, repeated or misplaced record shows in the ids. Chunks builds a reader from chunk sizes,
// and TakeAll drains a cursor up to its last page.
std::vector<model::ImportUserDTO> Records(size_t n, size_t& next_id) {
  std::vector<model::ImportUserDTO> out(n);
  for (auto& u : out) u.ID = "u" + std::to_string(next_id++);
  return out;
}

// A reader that hands the records in chunks of the given sizes.
RecordCursor::Reader Chunks(std::vector<size_t> sizes) {
  return [sizes = std::move(sizes)](const RecordCursor::Sink& sink) -> Status {
    size_t id = 0;
    for (size_t n : sizes) {
      auto chunk = Records(n, id);
      // A failed sink means that the cursor wants no more, so the reader has to return at once and
      // pass the status on.
      if (auto s = sink(chunk); !s) return s;
    }
    return Ok();
  };
}

struct Taken {
  std::vector<size_t> sizes;
  std::vector<bool> last;
  std::vector<std::string> ids;
};

Taken TakeAll(RecordCursor& cursor) {
  Taken t;
  // The bound ends the test if a cursor does not report a last page; the longest case here has
  // four.
  for (int i = 0; i < 100; ++i) {
    auto page = cursor.Next(Context::Background());
    EXPECT_TRUE(page) << page.error().Text();
    if (!page) break;
    t.sizes.push_back(page->users.size());
    t.last.push_back(page->last);
    for (auto& u : page->users) t.ids.push_back(u.ID);
    if (page->last) break;
  }
  return t;
}

TEST(RecordCursor, PagesAreCutFromTheRecordsInOrder) {
  struct Case {
    std::vector<size_t> chunks;
    size_t page_size;
    std::vector<size_t> pages;
  };
  const std::vector<Case> cases = {
      {{}, 4, {0}},               // nothing read: one empty last page
      {{0, 0}, 4, {0}},           // empty chunks alike
      {{4}, 4, {4}},              // exactly one page
      {{3, 3, 3}, 4, {4, 4, 1}},  // chunks across pages
      {{10}, 3, {3, 3, 3, 1}},    // a chunk of several pages
      {{1000, 500}, 1000, {1000, 500}},
  };
  for (const auto& c : cases) {
    RecordCursor cursor(Chunks(c.chunks), c.page_size, 3);
    const Taken t = TakeAll(cursor);
    EXPECT_EQ(t.sizes, c.pages) << c.page_size;
    // Just the final page carries the flag. A full page can be the last: {4} at page size 4 gives
    // one page and no empty one after it.
    std::vector<bool> last(c.pages.size(), false);
    last.back() = true;
    EXPECT_EQ(t.last, last);
    size_t total = 0;
    for (size_t n : c.chunks) total += n;
    ASSERT_EQ(t.ids.size(), total);
    for (size_t i = 0; i < total; ++i) EXPECT_EQ(t.ids[i], "u" + std::to_string(i));
    EXPECT_EQ(cursor.NextPageNum(), static_cast<int64_t>(c.pages.size()));
  }
}

TEST(RecordCursor, TheReadRunsAtMostAFewPagesAhead) {
  constexpr size_t kPage = 10, kAhead = 3, kPages = 200;
  std::atomic<size_t> made{0};
  RecordCursor cursor(
      [&](const RecordCursor::Sink& sink) -> Status {
        size_t id = 0;
        for (size_t i = 0; i < kPages; ++i) {
          auto chunk = Records(kPage, id);
          // Counted before the chunk is handed over, so a chunk held up in the sink is included
          // and made cannot fall behind taken.
          made += chunk.size();
          if (auto s = sink(chunk); !s) return s;
        }
        return Ok();
      },
      kPage, kAhead);
  size_t taken = 0, most_ahead = 0;
  for (;;) {
    auto page = cursor.Next(Context::Background());
    ASSERT_TRUE(page) << page.error().Text();
    taken += page->users.size();
    // Waiting pages, the page being filled and the chunk being handed.
    most_ahead = std::max(most_ahead, made.load() - taken);
    if (page->last) break;
  }
  EXPECT_EQ(taken, kPage * kPages);
  // With the numbers above this is (3 + 2) * 10 = 50 of the 2,000 records.
  EXPECT_LE(most_ahead, (kAhead + 2) * kPage);
}

TEST(RecordCursor, AFailedReadFailsTheNextPage) {
  RecordCursor cursor(
      [](const RecordCursor::Sink& sink) -> Status {
        size_t id = 0;
        auto chunk = Records(5, id);
        if (auto s = sink(chunk); !s) return s;
        return Fail("directory went away");
      },
      2, 3);
  Result<RecordCursor::Page> page;
  // Five records at page size 2 fill two pages and leave one over. The loop does not fix how many
  // pages arrive before the failure, just that none of them is marked last.
  for (int i = 0; i < 10; ++i) {
    page = cursor.Next(Context::Background());
    if (!page) break;
    EXPECT_FALSE(page->last);
  }
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().Text(), "directory went away");
  // It stays failed.
  auto again = cursor.Next(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "directory went away");
}

TEST(RecordCursor, GoingStopsAReadWaitingForRoom) {
  // Declared outside the block because the reader writes it while the cursor is being destroyed.
  // Reading it right after the block relies on the destructor waiting for the reader to return.
  std::optional<Error> ended;
  {
    RecordCursor cursor(
        [&](const RecordCursor::Sink& sink) -> Status {
          size_t id = 0;
          for (;;) {  // endless: only the stop ends it
            auto chunk = Records(4, id);
            if (auto s = sink(chunk); !s) {
              ended = s.error();
              return s;
            }
          }
        },
        4, 2);
    // Taking one page proves that the read is running; it then fills the two pages it may run
    // ahead and waits for room.
    auto page = cursor.Next(Context::Background());
    ASSERT_TRUE(page);
    EXPECT_FALSE(page->last);
  }
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->Text(), "the read of the directory was stopped");
}

TEST(RecordCursor, AWaitEndsWithItsContext) {
  // Declared before the cursor, so it is destroyed after it and outlives the reader that waits on
  // it.
  std::latch release(1);
  RecordCursor cursor(
      [&](const RecordCursor::Sink&) -> Status {
        release.wait();  // a directory that does not answer
        return Ok();
      },
      4, 2);
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  auto page = cursor.Next(ctx);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().Text(), ctx.Err()->Text());
  // Must happen before the cursor is destroyed, as the reader cannot return while it waits here.
  release.count_down();
  // The cancelled wait used up no page and did not fail the cursor: the same page can be asked for
  // again.
  auto after = cursor.Next(Context::Background());
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->last);
  EXPECT_TRUE(after->users.empty());
}

}  // namespace
}  // namespace tavix::directory
