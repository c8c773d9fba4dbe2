/*
 * Runs the memory cache through storing, expiry, JSON conversion, lock-style calls and the
 * dropping of old entries. Each test gets a new cache and a fake clock that the cache reads, so
 * entries age only when a test advances the clock. A Get that finds nothing still succeeds and
 * leaves its target alone, which is why targets are given a known value before the read. Calls
 * that take a lock or act for its holder return a bool inside a result: false means the lock was
 * not won or not held, an error means the call itself failed.
 */
#include "frame/cache/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "data/apitypes/import.h"
#include "support/fake_clock.h"

namespace tavix::cache {
namespace TAVIX_TEST_UNIT {

using std::chrono::hours;
using std::chrono::seconds;

struct Unencodable {};
// The JSON library finds this overload by the argument's type, so the throw happens while the
// cache encodes the value.
[[maybe_unused]] void to_json(nlohmann::json&, const Unencodable&) {
  throw std::runtime_error("cannot encode");
}

struct Progress {
  std::string task_id;
  int total = 0;
  bool operator==(const Progress&) const = default;
};
// A field added to Progress must be listed here too, or it is left out of the JSON and reads back
// as its default.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Progress, task_id, total)

class CacheTest : public ::testing::Test {
 protected:
  // Declared before cache_, whose initializer uses it; members are initialized in order of
  // declaration.
  std::shared_ptr<tavix::testing::FakeClock> clock_ = std::make_shared<tavix::testing::FakeClock>();
  std::unique_ptr<Cache> cache_ = NewMemoryCache(nullptr, clock_);
  Context ctx_ = Context::Background();
};

TEST_F(CacheTest, EntriesExpireOnTheClockAndMissesLeaveTheTargetAlone) {
  ASSERT_TRUE(cache_->Set(ctx_, "forever", std::string("kept"), Duration(0)));
  // A negative lifetime means no expiry, just as zero does; both entries are read back after a
  // year.
  ASSERT_TRUE(cache_->Set(ctx_, "negative", 5, seconds(-1)));
  ASSERT_TRUE(cache_->Set(ctx_, "short", std::string("soon gone"), seconds(1)));

  std::string got = "prior";
  clock_->Advance(seconds(1));  // at the expiry time the entry is still live
  ASSERT_TRUE(cache_->Get(ctx_, "short", got));
  EXPECT_EQ(got, "soon gone");

  // Now 2 s after the write, past the 1 s lifetime: the read succeeds but "prior" stays in place.
  clock_->Advance(seconds(1));
  got = "prior";
  ASSERT_TRUE(cache_->Get(ctx_, "short", got));
  EXPECT_EQ(got, "prior");
  ASSERT_TRUE(cache_->Get(ctx_, "never set", got));
  EXPECT_EQ(got, "prior");

  clock_->Advance(hours(24 * 365));
  ASSERT_TRUE(cache_->Get(ctx_, "forever", got));
  EXPECT_EQ(got, "kept");
  int n = 0;
  ASSERT_TRUE(cache_->Get(ctx_, "negative", n));
  EXPECT_EQ(n, 5);
}

TEST_F(CacheTest, RecordsRoundTripAndBadTargetsFail) {
  Progress p{"t-1", 42};
  ASSERT_TRUE(cache_->Set(ctx_, "task:t-1:meta", p, seconds(600)));
  Progress back;
  ASSERT_TRUE(cache_->Get(ctx_, "task:t-1:meta", back));
  EXPECT_EQ(back, p);
  back.total = 7;  // every read is a fresh copy
  Progress again;
  ASSERT_TRUE(cache_->Get(ctx_, "task:t-1:meta", again));
  EXPECT_EQ(again.total, 42);

  ASSERT_TRUE(cache_->Set(ctx_, "text", std::string("a\"b"), seconds(0)));
  // The stored JSON is a string and the target an int, so decoding fails. The error keeps the
  // decoder's failure as its cause and names the key.
  int wrong = 0;
  auto st = cache_->Get(ctx_, "text", wrong);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Cause().has_value());
  EXPECT_NE(st.error().Text().find("text"), std::string::npos);

  // Invalid UTF-8 is replaced, never a failure.
  ASSERT_TRUE(cache_->Set(ctx_, "bytes", std::string("x\xff"), seconds(0)));
  std::string bytes;
  ASSERT_TRUE(cache_->Get(ctx_, "bytes", bytes));
  // The single bad byte comes back as the three UTF-8 bytes of U+FFFD, the replacement character.
  EXPECT_EQ(bytes, "x\xEF\xBF\xBD");
}

TEST_F(CacheTest, UnencodableValueStoresNothing) {
  ASSERT_TRUE(cache_->Set(ctx_, "k", 1, seconds(0)));
  // Encoding fails before the entry is touched, so the earlier value 1 must survive.
  auto st = cache_->Set(ctx_, "k", Unencodable{}, seconds(0));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("marshal data err, value is ")) << st.error().Text();
  EXPECT_TRUE(st.error().Text().ends_with(": cannot encode")) << st.error().Text();
  int v = 0;
  ASSERT_TRUE(cache_->Get(ctx_, "k", v));
  EXPECT_EQ(v, 1);
}

TEST_F(CacheTest, PlaceholderDeleteAndUnsupportedOperations) {
  // SetText stores the characters as they are, while Set would encode them as a JSON string with
  // quotes. That difference lets Get tell the placeholder from an ordinary text.
  cache_->SetText(ctx_, "absent-user", std::string(kPlaceholder), seconds(0));
  std::string target = "prior";
  auto st = cache_->Get(ctx_, "absent-user", target);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrPlaceholder()));
  EXPECT_EQ(st.error().Text(), "cache: placeholder");
  EXPECT_EQ(target, "prior");
  // A stored text "*" is JSON, not the placeholder.
  ASSERT_TRUE(cache_->Set(ctx_, "star", std::string("*"), seconds(0)));
  ASSERT_TRUE(cache_->Get(ctx_, "star", target));
  EXPECT_EQ(target, "*");

  // Deleting nothing, or a key that does not exist, is a success, so callers need not check first.
  EXPECT_TRUE(cache_->Del(ctx_, {}));
  EXPECT_TRUE(cache_->Del(ctx_, {"missing", "absent-user"}));
  EXPECT_FALSE(cache_->GetText(ctx_, "absent-user").has_value());

  nlohmann::json j;
  EXPECT_EQ(cache_->MultiGet(ctx_, {"a"}, j).error().Text(), "implement me");
  EXPECT_EQ(cache_->MultiSet(ctx_, {{"a", 1}}, seconds(1)).error().Text(), "implement me");
  EXPECT_EQ(cache_->SetCacheWithNotFound(ctx_, "a").error().Text(), "implement me");
}

TEST_F(CacheTest, SetIfAbsentHasExactlyOneWinner) {
  constexpr int kThreads = 50;
  std::atomic<int> winners = 0;
  std::atomic<int> winner_id = -1;
  // The barrier holds each thread until all 50 have arrived, so the calls collide as closely as
  // possible. Its count must equal the number of threads started, or they would wait for ever.
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The loop variable is captured by value, because it changes while the threads run.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto won = cache_->SetIfAbsent(ctx_, "task:LDAP:locker", i, seconds(3600));
      ASSERT_TRUE(won.has_value());
      if (*won) {
        ++winners;
        winner_id = i;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  int holder = -1;
  ASSERT_TRUE(cache_->Get(ctx_, "task:LDAP:locker", holder));
  // The stored value must be the winner's own number, which shows that no losing call overwrote
  // it.
  EXPECT_EQ(holder, winner_id.load());

  // An expired lock is free again; a deleted one too.
  EXPECT_FALSE(*cache_->SetIfAbsent(ctx_, "task:LDAP:locker", 99, seconds(3600)));
  // One second more than the lifetime, because at exactly 3600 s the entry would still be live.
  clock_->Advance(seconds(3601));
  EXPECT_TRUE(*cache_->SetIfAbsent(ctx_, "task:LDAP:locker", 99, seconds(3600)));
  ASSERT_TRUE(cache_->Del(ctx_, {"task:LDAP:locker"}));
  EXPECT_TRUE(*cache_->SetIfAbsent(ctx_, "task:LDAP:locker", 100, seconds(3600)));
  // A value that cannot be encoded gives an error and not false, so it is not mistaken for a lock
  // held by someone else.
  EXPECT_FALSE(cache_->SetIfAbsent(ctx_, "other", Unencodable{}, seconds(1)).has_value());
}

TEST_F(CacheTest, DeleteAndRenewOnlyWhileTheEntryHoldsTheValue) {
  ASSERT_TRUE(cache_->Set(ctx_, "lock", std::string("task-a"), seconds(60)));
  // The wrong value gets false, and the entry must stay: the later renewal by "task-a" depends on
  // it.
  EXPECT_FALSE(*cache_->DelIfHolding(ctx_, "lock", std::string("task-b")));
  EXPECT_FALSE(*cache_->RenewIfHolding(ctx_, "lock", std::string("task-b"), seconds(60)));
  clock_->Advance(seconds(50));
  // The new lifetime counts from the moment of renewal: the end moves from 60 s to 110 s after the
  // write, so the read at 100 s still finds the entry.
  EXPECT_TRUE(*cache_->RenewIfHolding(ctx_, "lock", std::string("task-a"), seconds(60)));
  clock_->Advance(seconds(50));  // 100 s after the write, 50 s after the renewal
  std::string holder;
  ASSERT_TRUE(cache_->Get(ctx_, "lock", holder));
  EXPECT_EQ(holder, "task-a");
  EXPECT_TRUE(*cache_->DelIfHolding(ctx_, "lock", std::string("task-a")));
  EXPECT_FALSE(cache_->GetText(ctx_, "lock").has_value());

  // An expired entry is neither renewed nor deleted for its former holder.
  ASSERT_TRUE(cache_->Set(ctx_, "lock", std::string("task-c"), seconds(10)));
  clock_->Advance(seconds(11));
  EXPECT_FALSE(*cache_->RenewIfHolding(ctx_, "lock", std::string("task-c"), seconds(10)));
  EXPECT_FALSE(*cache_->DelIfHolding(ctx_, "lock", std::string("task-c")));
  EXPECT_FALSE(cache_->DelIfHolding(ctx_, "lock", Unencodable{}).has_value());
}

// A run every 3 minutes writes its progress and result records (600 s each):
// the store holds what is alive, not every run since the start. Entries that
// never expire, and live ones, are kept through every sweep.
TEST_F(CacheTest, ExpiredEntriesAreDroppedSoTheStoreStaysBounded) {
  ASSERT_TRUE(cache_->Set(ctx_, "forever", std::string("kept"), Duration(0)));
  // The loop covers 10000 times 180 s, about 21 days, so a ten-year lock must outlive it.
  ASSERT_TRUE(*cache_->SetIfAbsent(ctx_, "task:LDAP:locker", 1, hours(24 * 365 * 10)));
  std::size_t most = 0;
  for (int run = 0; run < 10000; ++run) {
    const std::string id = std::to_string(run);
    ASSERT_TRUE(cache_->Set(ctx_, "task:" + id + ":meta", Progress{id, run}, seconds(600)));
    ASSERT_TRUE(*cache_->SetIfAbsent(ctx_, "task:" + id + ":result", id, seconds(600)));
    // Measured right after the two writes and before time moves on.
    most = std::max(most, cache_->Size());
    clock_->Advance(seconds(180));
  }
  // At most 4 runs' pairs are alive at a time; the store may hold twice the
  // live entries before a sweep, plus the least it sweeps at.
  EXPECT_LE(most, 200u);
  std::string text;
  ASSERT_TRUE(cache_->Get(ctx_, "forever", text));
  EXPECT_EQ(text, "kept");
  int holder = 0;
  ASSERT_TRUE(cache_->Get(ctx_, "task:LDAP:locker", holder));
  EXPECT_EQ(holder, 1);
  Progress last;
  // The last run's record is only 180 s old here, after the loop's final advance.
  ASSERT_TRUE(cache_->Get(ctx_, "task:9999:meta", last));
  EXPECT_EQ(last, (Progress{"9999", 9999}));

  // Many live entries are all kept, however often a sweep runs.
  for (int i = 0; i < 1000; ++i) {
    // The clock stands still here, so none of these expire. They number far more than the 200
    // checked above: the store grows with its live entries and must not evict them to stay small.
    ASSERT_TRUE(cache_->Set(ctx_, "live:" + std::to_string(i), i, seconds(3600)));
  }
  for (int i = 0; i < 1000; ++i) {
    int got = -1;
    ASSERT_TRUE(cache_->Get(ctx_, "live:" + std::to_string(i), got));
    ASSERT_EQ(got, i);
  }
}

TEST_F(CacheTest, ApiRecordsGoThroughTheirOwnJsonForm) {
  models::ImportResult in;
  in.TaskID = "task-7";
  in.NewUsers = 3;
  in.Success = 5;
  in.CreatedAt = models::DateTime::FromUnix(1704164645, 125000000, 3600);
  ASSERT_TRUE(cache_->Set(ctx_, "result", in, seconds(60)));
  // The cached text is exactly what the record's own encoder gives, so code that reads the raw
  // text sees the same form.
  EXPECT_EQ(cache_->GetText(ctx_, "result"), *models::EncodeJSON(in));
  models::ImportResult out;
  ASSERT_TRUE(cache_->Get(ctx_, "result", out));
  EXPECT_EQ(*models::EncodeJSON(out), *models::EncodeJSON(in));
  EXPECT_EQ(out.CreatedAt, in.CreatedAt);
  // A stored text the record does not read leaves the target as it was.
  cache_->SetText(ctx_, "result", R"({"new_users":"three"})", Duration(0));
  auto st = cache_->Get(ctx_, "result", out);
  // The text holds a string where the record has a number. The target still has "task-7" from the
  // earlier read, so a failed decode does not clear it.
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("unmarshal cache value of result err"), std::string::npos);
  EXPECT_EQ(out.TaskID, "task-7");
}

}  // namespace
}  // namespace tavix::cache
