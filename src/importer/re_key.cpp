#include "importer/re_key.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "data/dao/import_user_dao.h"
#include "importer/confirm_pages.h"
#include "importer/import_service_impl.h"
#include "lib/strings/ascii.h"
#include "lib/utils/text.h"

namespace tavix::importer {
namespace {

// The DN a row keeps among its attributes, as a key: DNs differ in letter
// case only when written by hand; empty when the row has none.
std::string DnKey(const po::ImportUser& row) {
  nlohmann::json attributes = row.GetAttribute();
  auto it = attributes.find("dn");
  if (it == attributes.end() || !it->is_string()) return {};
  return strings::AsciiLower(utils::TrimSpace(it->get<std::string>()));
}

// Whether the row holds its platform user beyond a plain proposal, as the
// confirm's bound check counts it.
bool IsBound(const po::ImportUser& row) {
  if (row.MatchWorkerID.empty()) return false;
  if (row.Status == po::kImportUserApplied || row.MatchStatus == po::kMatchBound) return true;
  return row.Status == po::kImportUserPending && row.Action != po::kActionNew &&
         row.Action != po::kActionMerge;
}

// The fetched user a staged row was written from.
model::ImportUserDTO UserOf(const po::ImportUser& row) {
  model::ImportUserDTO u;
  u.ID = row.ThirdPartyID;
  u.FirstName = row.FirstName.String();
  u.LastName = row.LastName.String();
  u.Email = row.Email.String();
  if (auto any = models::Any::Parse(row.Attribute.String(), models::NumberMode::kExact);
      any && any->IsObject()) {
    u.Attribute = any->AsObject();
    if (auto it = u.Attribute->find("status"); it != u.Attribute->end()) {
      if (auto status = it->second.ToInt64()) {
        u.SourceStatus = static_cast<model::UserAttributeStatus>(*status);
      }
    }
  }
  u.Source = row.Source;
  u.QrvGroupsIds = row.GroupIDs;
  return u;
}

models::ImportResultUser Failure(const po::ImportUser& row, std::string why) {
  models::ImportResultUser r;
  r.ThirdUserID = row.ThirdPartyID;
  r.FirstName = row.FirstName.String();
  r.LastName = row.LastName.String();
  r.Email = row.Email.String();
  r.Action = po::kActionNew;
  r.FailMsg = std::move(why);
  return r;
}

// The reason of an ambiguous match, naming both candidates in text order.
std::string Ambiguous(const std::string& a, const std::string& b) {
  return fmt::format("ambiguous match: {} and {}", std::min(a, b), std::max(a, b));
}

}  // namespace

Result<ReKeyOutcome> ReKeyGoneRows(const SyncJobContext& jc, const Context& call,
                                   const std::vector<std::string>& gone,
                                   const std::function<bool(const std::string&)>& carried) {
  ReKeyOutcome out;
  if (gone.empty()) return out;
  dao::ImportUserDao& store = *jc.service->deps().import_user_dao;

  // The fetched users' rows without a binding. Nothing to take over
  // without them, so the gone rows are read only when there are some.
  dao::ImportUserQuery proposals;
  proposals.Source = jc.Source;
  proposals.Status = po::kImportUserPending;
  proposals.MatchStatuses = {po::kMatchExact, po::kMatchPartial, po::kMatchNone};
  proposals.IncludeActions = {po::kActionNew, po::kActionMerge, po::kActionReactivate,
                              po::kActionIgnore};
  // Read a page at a time, newest first; only the rows of this fetch's users are kept.
  std::vector<po::ImportUser> takers;
  const size_t page = std::max<size_t>(1, jc.service->deps().staged_page);
  auto read =
      ForEachRowPage(store, std::move(proposals), page, [&](std::vector<po::ImportUser>& rows) {
        for (po::ImportUser& r : rows) {
          if (carried(r.ThirdPartyID)) takers.push_back(std::move(r));
        }
        return true;
      });
  if (!read) return Fail(read.error());
  if (takers.empty()) return out;

  std::vector<po::ImportUser> old;
  for (size_t at = 0; at < gone.size(); at += page) {
    dao::ImportUserQuery q;
    q.Source = jc.Source;
    q.IncludeThirdIDs.assign(
        gone.begin() + static_cast<std::ptrdiff_t>(at),
        gone.begin() + static_cast<std::ptrdiff_t>(std::min(at + page, gone.size())));
    auto rows = store.GetByQuery(q);
    if (!rows) return Fail(rows.error());
    for (po::ImportUser& r : rows->rows) old.push_back(std::move(r));
  }
  std::unordered_map<std::string, std::vector<size_t>> by_dn, by_worker;
  for (size_t i = 0; i < old.size(); ++i) {
    if (std::string dn = DnKey(old[i]); !dn.empty()) by_dn[std::move(dn)].push_back(i);
    if (IsBound(old[i])) by_worker[old[i].MatchWorkerID].push_back(i);
  }

  // The candidates of each fetched user: the gone rows of its DN, else the
  // gone row bound to the platform user its e-mail matches.
  std::map<size_t, std::vector<size_t>> claims;  // gone row -> takers
  std::vector<size_t> dropped;                   // takers whose rows go
  for (size_t t = 0; t < takers.size(); ++t) {
    const po::ImportUser& taker = takers[t];
    const std::vector<size_t>* found = nullptr;
    if (auto it = by_dn.find(DnKey(taker)); it != by_dn.end()) found = &it->second;
    if (found == nullptr) {
      const PlatformUser* user = jc.Users.ByEmail(EmailKey(taker.Email.String()));
      if (user == nullptr) continue;
      auto it = by_worker.find(std::string(user->unique_id()));
      if (it == by_worker.end()) continue;
      found = &it->second;
    }
    if (found->size() == 1) {
      claims[found->front()].push_back(t);
      continue;
    }
    for (size_t g : *found) out.kept.insert(old[g].ThirdPartyID);
    out.failed.push_back(
        Failure(taker, Ambiguous(old[(*found)[0]].ThirdPartyID, old[(*found)[1]].ThirdPartyID)));
    dropped.push_back(t);
  }

  std::vector<po::ImportUser> taken;
  std::vector<size_t> taken_by;
  for (const auto& [g, ts] : claims) {
    out.kept.insert(old[g].ThirdPartyID);
    if (ts.size() == 1) {
      taken.push_back(TakeOverRow(jc, UserOf(takers[ts[0]]), old[g]));
      taken_by.push_back(ts[0]);
      dropped.push_back(ts[0]);
      continue;
    }
    const std::string why = Ambiguous(takers[ts[0]].ThirdPartyID, takers[ts[1]].ThirdPartyID);
    for (size_t t : ts) {
      out.failed.push_back(Failure(takers[t], why));
      dropped.push_back(t);
    }
  }
  if (dropped.empty()) return out;

  // The fetched users' own rows go first: a source holds each id once.
  std::vector<std::string> remove;
  for (size_t t : dropped) remove.push_back(takers[t].UniqueID);
  if (auto s = store.BulkDelete(call, remove); !s) return Fail(s.error());
  std::vector<Status> written = store.UpdatePage(taken);
  for (size_t k = 0; k < taken.size(); ++k) {
    if (k < written.size() && written[k]) {
      ++out.re_keyed;
      continue;
    }
    out.failed.push_back(Failure(takers[taken_by[k]],
                                 k < written.size() ? written[k].error().Text() : "not written"));
  }
  return out;
}

}  // namespace tavix::importer
