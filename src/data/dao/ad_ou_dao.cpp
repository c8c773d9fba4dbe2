/*
 * Keeps the ad_ou table in step with lists of OUs passed in by the caller, and reads its rows back
 * as AdOu values. Stored and incoming OUs are matched by GetOuIdentifier, while lookups and the
 * list of connected OUs go by the UniqueID given to a row when it is created. One way of saving
 * adds just what is absent. The other makes the table mirror the list: it works out all changes in
 * memory first, then writes them in one transaction.
 */
#include "data/dao/ad_ou_dao.h"

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "data/dao/store.h"
#include "data/po/ad_ou_po.h"
#include "data/po/model_json.h"
#include "lib/utils/random.h"

namespace tavix::dao {
namespace {

using model::AdOu;
using po::AdOuPO;

constexpr size_t kInsertBatch = 100;

const po::Table<AdOuPO>& T() { return po::AdOuTable(); }

// Name and UpDns are not filled from the row, so OUs read from the table come back without them.
AdOu ToDomain(const AdOuPO& row) {
  AdOu ou;
  ou.UniqueID = row.UniqueID;
  ou.DN = row.Dn.String();
  ou.OuID = row.OuID;
  ou.Status = row.Status;
  return ou;
}

// The incoming UniqueID and Status are ignored: a new row gets a fresh UUID and starts as
// available.
AdOuPO NewRow(const AdOu& ou) {
  AdOuPO row;
  row.UniqueID = utils::NewUUID();
  row.Dn = db::CipherText{ou.DN};
  row.OuID = ou.OuID;
  row.Status = po::kOuAvailable;
  return row;
}

std::string OusJson(const std::vector<AdOu>& ous) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& ou : ous) {
    j.push_back({{"unique_id", ou.UniqueID},
                 {"name", ou.Name},
                 {"dn", ou.DN},
                 {"up_dns", ou.UpDns},
                 {"ou_id", ou.OuID},
                 {"status", ou.Status}});
  }
  // Invalid UTF-8 is replaced in the output. With the default handler dump() would throw, and a
  // log line could then stop a save.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status InsertBatches(db::Executor& ex, std::vector<AdOuPO>& rows) {
  // 250 rows go out as batches of 100, 100 and 50. With no rows the loop does not run and the
  // result is Ok, so callers need no check for an empty list.
  for (size_t at = 0; at < rows.size(); at += kInsertBatch) {
    size_t n = std::min(kInsertBatch, rows.size() - at);
    if (auto s = T().Insert(ex, std::span<AdOuPO>(rows.data() + at, n)); !s) return s;
  }
  return Ok();
}

class adOuDao : public AdOuDao {
 public:
  adOuDao(std::shared_ptr<db::DatabaseService> db, log::LoggerPtr l)
      : db_(std::move(db)), l_(std::move(l)) {}

  Status DeleteAll(const Context&) override {
    // Removes the rows themselves, unlike SaveOus, which uses SoftDelete.
    auto n = Db()->Exec("DELETE FROM ad_ou");
    if (!n) return Fail(n.error());
    return Ok();
  }

  Result<std::vector<AdOu>> List(const Context&) override { return Domain(Where()); }

  Result<std::vector<AdOu>> ListByIds(const Context&, const std::vector<std::string>& ids,
                                      const std::vector<int64_t>& statuses) override {
    if (ids.empty()) return std::vector<AdOu>();
    Where w;
    w.AnyText("unique_id", ids);
    // An empty status list means no filter on status, whereas an empty id list gives an empty
    // result without a query.
    if (!statuses.empty()) w.AnyInt("status", statuses);
    return Domain(w);
  }

  Result<std::vector<std::string>> ListOuIdsByIds(const Context&,
                                                  const std::vector<std::string>& ids) override {
    if (ids.empty()) return std::vector<std::string>();
    Where w;
    w.AnyText("unique_id", ids);
    w.Add("status = {}", po::kOuAvailable);
    return SelectTexts(*Db(), T().Name(), "ou_id", w);
  }

  // Adds the OUs that have no stored row and returns the list with each UniqueID filled in. Rows
  // that already exist are left alone, even when their DN or status differs.
  Result<std::vector<AdOu>> SaveOnly(const Context&, std::vector<AdOu> ous) override {
    auto stored = Select(*Db(), T(), Where());
    if (!stored) return Fail(stored.error());
    std::map<std::string, std::string> ids;  // identifier -> unique id
    for (const auto& row : *stored) ids[row.GetOuIdentifier()] = row.UniqueID;
    std::vector<AdOuPO> added;
    for (auto& ou : ous) {
      auto it = ids.find(ou.GetOuIdentifier());
      if (it != ids.end()) {
        ou.UniqueID = it->second;
        continue;
      }
      added.push_back(NewRow(ou));
      ou.UniqueID = added.back().UniqueID;
    }
    if (auto s = InsertBatches(*Db(), added); !s) return Fail(s.error());
    return ous;
  }

  // Makes the table match ous without hidden. Suppose A, B and C are stored, ous holds A with a
  // new DN and also D, and only C is connected. Then D is added, A updated, B deleted, and C kept
  // but marked not available.
  Status SaveOus(const Context&, const std::vector<AdOu>& ous, const std::vector<AdOu>& hidden,
                 const std::vector<std::string>& connected_ids) override {
    auto stored = Select(*Db(), T(), Where());
    if (!stored) return Fail(stored.error());
    // The check spares the conversion of whole lists to JSON when debug logging is off.
    if (l_->Enabled(log::Level::kDebug)) {
      std::vector<AdOu> old;
      for (const auto& row : *stored) old.push_back(ToDomain(row));
      l_->Debugf("SaveOus, old: {}", OusJson(old));
      l_->Debugf("SaveOus, ous: {}", OusJson(ous));
      l_->Debugf("SaveOus, hiddenOus: {}", OusJson(hidden));
      nlohmann::json connected = connected_ids;
      l_->Debugf("SaveOus, connectOuIds: {}",
                 connected.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }

    // The pointers refer to elements of stored, which must stay unchanged while index is in use.
    std::map<std::string, const AdOuPO*> index;
    for (const auto& row : *stored) index[row.GetOuIdentifier()] = &row;
    std::set<std::string> hidden_ids;
    for (const auto& ou : hidden) hidden_ids.insert(ou.GetOuIdentifier());
    std::set<std::string> connected(connected_ids.begin(), connected_ids.end());

    std::vector<AdOuPO> to_add;
    std::vector<AdOuPO> to_update;  // unique id, new DN, status 1
    for (const auto& ou : ous) {
      const std::string& id = ou.GetOuIdentifier();
      // Skipping before the lookup leaves a hidden OU's row in index, so it is treated below like
      // a row that is gone from the list.
      if (hidden_ids.contains(id)) continue;
      auto it = index.find(id);
      if (it == index.end()) {
        to_add.push_back(NewRow(ou));
        continue;
      }
      const AdOuPO& row = *it->second;
      // A row marked not available earlier becomes available again here, even if its DN is the
      // same.
      if (row.Dn.String() != ou.DN || row.Status != po::kOuAvailable) {
        AdOuPO change;
        change.UniqueID = row.UniqueID;
        change.Dn = db::CipherText{ou.DN};
        change.Status = po::kOuAvailable;
        to_update.push_back(std::move(change));
      }
      // A matched row leaves index, so what remains after the loop are the rows to delete or mark.
      index.erase(it);
    }
    std::vector<std::string> to_del, to_mark;
    // A connected OU keeps its row, and with it the UniqueID that connected_ids refers to.
    for (const auto& [id, row] : index) {
      (connected.contains(row->UniqueID) ? to_mark : to_del).push_back(row->UniqueID);
    }
    l_->Infof("SaveOus, toAdd: {}, toDel: {}, toUpdate: {}, toMarkNoAvailable: {}", to_add.size(),
              to_del.size(), to_update.size(), to_mark.size());
    if (to_add.empty() && to_del.empty() && to_update.empty() && to_mark.empty()) return Ok();

    // All four groups of changes share one transaction, and the first step that fails ends it by
    // returning its status.
    return Db()->Transaction([&](db::Executor& tx) -> Status {
      if (auto s = InsertBatches(tx, to_add); !s) return s;
      if (!to_del.empty()) {
        Where w;
        w.AnyText("unique_id", to_del);
        if (auto s = SoftDelete(tx, T().Name(), w); !s) return s;
      }
      // One statement per row, because each has its own DN.
      for (const auto& change : to_update) {
        Where w;
        // The new values are bound into the parameters of w before the id condition is added, as
        // SET and WHERE share one parameter list.
        auto set = T().ColumnSet(change, {"dn", "status"}, w.params());
        if (!set) return Fail(set.error());
        w.Add("unique_id = {}", change.UniqueID);
        if (auto s = Update(tx, T().Name(), *set, w); !s) return s;
      }
      if (!to_mark.empty()) {
        Where w;
        // The same order of binding applies here, but one statement serves all rows, since they
        // get the same status and keep their DN.
        std::string set = fmt::format("status = {}", w.Bind(po::kOuNotAvailable));
        w.AnyText("unique_id", to_mark);
        if (auto s = Update(tx, T().Name(), set, w); !s) return s;
      }
      return Ok();
    });
  }

 private:
  std::shared_ptr<db::OrmDB> Db() const { return db_->OrmDB(); }

  Result<std::vector<AdOu>> Domain(const Where& w) {
    auto rows = Select(*Db(), T(), w);
    if (!rows) return Fail(rows.error());
    std::vector<AdOu> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) out.push_back(ToDomain(r));
    return out;
  }

  std::shared_ptr<db::DatabaseService> db_;
  log::LoggerPtr l_;
};

}  // namespace

std::unique_ptr<AdOuDao> NewAdOuDao(std::shared_ptr<db::DatabaseService> db,
                                    log::LoggerPtr logger) {
  return std::make_unique<adOuDao>(std::move(db), std::move(logger));
}

}  // namespace tavix::dao
