/*
 * Records ids in one PostgreSQL table, each with an end instant, and refuses a whole set when one
 * of its ids is still held. Consume drops repeated ids, then in one transaction purges expired
 * rows and upserts the set in a single statement; the ids that statement returns are the ones
 * recorded. An id missing from them makes the transaction fail on purpose, and the variable held
 * carries that outcome past the rollback.
 */
#include "data/dao/consumed_assertion_dao.h"

#include <algorithm>
#include <chrono>

#include "data/dao/store.h"

namespace tavix::dao {
namespace {

constexpr std::string_view kTable = "saml_consumed_assertion";

// The cast drops whatever is below a microsecond, so 1500999 ns becomes 1500.
int64_t Micros(clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// The instant of a bound count of microseconds since the epoch.
std::string Instant(std::string_view placeholder) {
  return fmt::format("('epoch'::timestamptz + {}::bigint * interval '1 microsecond')", placeholder);
}

class consumedAssertionDao : public ConsumedAssertionDao {
 public:
  explicit consumedAssertionDao(std::shared_ptr<db::DatabaseService> db) : db_(std::move(db)) {}

  Result<std::optional<std::string>> Consume(const Context&, clock::WallTime now,
                                             const std::vector<Entry>& entries) override {
    std::vector<std::string> ids;
    std::vector<int64_t> untils;
    for (const auto& e : entries) {
      // PostgreSQL rejects an upsert that would touch one row twice, so repeated ids are dropped;
      // the first entry's instant is kept even when a later one ends later.
      if (std::find(ids.begin(), ids.end(), e.id) != ids.end()) continue;
      ids.push_back(e.id);
      untils.push_back(Micros(e.until));
    }
    std::optional<std::string> held;
    Status s = db_->OrmDB()->Transaction([&](db::Executor& tx) -> Status {
      // With now at 100 us, the purge deletes a row ending at 99, the upsert below takes over one
      // ending at 100, and one ending at 101 blocks its id.
      Where purge(false);
      purge.Add(fmt::format("valid_until < {}", Instant(purge.Bind(Micros(now)))));
      if (auto r = tx.Exec(fmt::format("DELETE FROM {} {}", kTable, purge.Sql()), purge.params());
          !r) {
        return Fail(r.error());
      }
      if (ids.empty()) return Ok();
      // An id still held is neither replaced nor returned. The conflict
      // takes the row's lock, so of two consumers of one id the second sees
      // the first's row once that commits.
      Where put(false);
      std::string ids_p = put.Bind(po::TextArray(ids));
      std::string untils_p = put.Bind(po::IntArray(untils));
      std::string now_p = put.Bind(Micros(now));
      auto rows = tx.Query(
          fmt::format("INSERT INTO {0} AS t (assertion_id, valid_until) SELECT v.id, {1} FROM "
                      "unnest({2}::text[], {3}::bigint[]) AS v(id, us) ON CONFLICT "
                      "(assertion_id) DO UPDATE SET valid_until = EXCLUDED.valid_until "
                      "WHERE t.valid_until <= {4} RETURNING t.assertion_id",
                      kTable, Instant("v.us"), ids_p, untils_p, Instant(now_p)),
          put.params());
      if (!rows) return Fail(rows.error());
      if (rows->size() == ids.size()) return Ok();
      for (const auto& id : ids) {
        bool recorded = false;
        for (size_t i = 0; i < rows->size() && !recorded; ++i) {
          recorded = rows->Text(i, "assertion_id") == id;
        }
        if (!recorded) {
          held = id;
          break;
        }
      }
      // Undoes the entries recorded with it.
      return Fail("an assertion is held");
    });
    // Tested before s: a held id leaves s failed as well, yet it is an answer and not an error.
    if (held) return held;
    if (!s) return Fail(s.error());
    return std::optional<std::string>();
  }

 private:
  std::shared_ptr<db::DatabaseService> db_;
};

}  // namespace

std::unique_ptr<ConsumedAssertionDao> NewConsumedAssertionDao(
    std::shared_ptr<db::DatabaseService> db) {
  return std::make_unique<consumedAssertionDao>(std::move(db));
}

}  // namespace tavix::dao
