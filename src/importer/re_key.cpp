/*
 * Moves staged rows from a user's old id to the new one once a source's identifier attribute has
 * changed. The gone rows are loaded first and indexed by id and by person key, then the fetched
 * users' unbound pending rows are paged in and paired with them. All reading and matching ends
 * before the first write, and the writes are one bulk delete followed by one page update. The
 * outcome fills up along the way, and each successful exit past the loading of the gone rows runs
 * `keep_held` last, because its count depends on which takeovers were written.
 */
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

// The fetched user a staged row was written from.
model::ImportUserDTO UserOf(const po::ImportUser& row) {
  model::ImportUserDTO u;
  u.ID = row.ThirdPartyID;
  u.FirstName = row.FirstName.String();
  u.LastName = row.LastName.String();
  u.Email = row.Email.String();
  // Text that does not parse to a JSON object leaves both `Attribute` and `SourceStatus` at their
  // defaults; the other fields are still copied.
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
  // Reported as new whatever action the staged row carried, so a row staged as a merge also shows
  // up here as new.
  r.Action = po::kActionNew;
  r.FailMsg = std::move(why);
  return r;
}

// The reason of an ambiguous match, naming both candidates in text order.
std::string Ambiguous(const std::string& a, const std::string& b) {
  // Text order is not numeric order: "u9" and "u10" give "ambiguous match: u10 and u9", whichever
  // is passed first.
  return fmt::format("ambiguous match: {} and {}", std::min(a, b), std::max(a, b));
}

}  // namespace

std::string StoredDn(const po::ImportUser& row) {
  nlohmann::json attributes = row.GetAttribute();
  auto it = attributes.find("dn");
  if (it == attributes.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string PersonKey(std::string_view dn, std::string_view email) {
  // DNs differ in letter case only when written by hand.
  std::string d = strings::AsciiLower(utils::TrimSpace(dn));
  std::string e = EmailKey(email);
  // A missing half gives no key at all, otherwise two people without an e-mail at the same DN
  // would count as one. The line break keeps the halves apart, so "ab" with "c" differs from "a"
  // with "bc".
  if (d.empty() || e.empty()) return {};
  return d + '\n' + e;
}

Result<ReKeyOutcome> ReKeyGoneRows(const SyncJobContext& jc, const Context& call,
                                   const std::vector<std::string>& gone,
                                   const std::function<bool(const std::string&)>& carried,
                                   const Renaming& renaming) {
  ReKeyOutcome out;
  // Without a change of the identifier attribute nobody takes over anything.
  if (gone.empty() || (!renaming.previous_of && !renaming.held)) return out;
  dao::ImportUserDao& store = *jc.service->deps().import_user_dao;
  // At least 1, since the loop below advances by `page` and would never end with 0. With a page of
  // 1000, 2500 gone ids are read as 1000, 1000 and 500.
  const size_t page = std::max<size_t>(1, jc.service->deps().staged_page);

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
  // Both maps hold positions in `old`, as `claims` and `taken_row` do later, so `old` must not be
  // reordered or shortened from here on.
  std::unordered_map<std::string, size_t> by_id;
  std::unordered_map<std::string, std::vector<size_t>> by_person;
  std::vector<bool> held(old.size());
  for (size_t i = 0; i < old.size(); ++i) {
    by_id.emplace(old[i].ThirdPartyID, i);
    if (std::string key = PersonKey(StoredDn(old[i]), old[i].Email.String()); !key.empty()) {
      by_person[std::move(key)].push_back(i);
    }
    held[i] = renaming.held && renaming.held(old[i]);
  }
  // Set only after a successful write, so a held row whose takeover fails is still counted in
  // `out.held`.
  std::vector<bool> taken_over(old.size());
  // Every row a returned user held stays, taken over or not.
  auto keep_held = [&] {
    for (size_t i = 0; i < old.size(); ++i) {
      if (!held[i]) continue;
      out.kept.insert(old[i].ThirdPartyID);
      if (!taken_over[i]) ++out.held;
    }
  };
  // With only `held` given there is nothing to match by, but the rows it recognises are still
  // kept.
  if (old.empty() || !renaming.previous_of) {
    keep_held();
    return out;
  }

  // The fetched users' rows without a binding, read a page at a time,
  // newest first; only the rows of this fetch's users are kept.
  dao::ImportUserQuery proposals;
  proposals.Source = jc.Source;
  proposals.Status = po::kImportUserPending;
  proposals.MatchStatuses = {po::kMatchExact, po::kMatchPartial, po::kMatchNone};
  proposals.IncludeActions = {po::kActionNew, po::kActionMerge, po::kActionReactivate,
                              po::kActionIgnore};
  std::vector<po::ImportUser> takers;
  auto read =
      ForEachRowPage(store, std::move(proposals), page, [&](std::vector<po::ImportUser>& rows) {
        for (po::ImportUser& r : rows) {
          if (carried(r.ThirdPartyID)) takers.push_back(std::move(r));
        }
        return true;
      });
  if (!read) return Fail(read.error());

  // The candidates of each fetched user: the gone row of its old id, else,
  // when its entry lacks the old attribute, the gone rows of its DN and
  // e-mail.
  std::map<size_t, std::vector<size_t>> claims;  // gone row -> takers
  std::vector<size_t> dropped;                   // takers whose rows go
  for (size_t t = 0; t < takers.size(); ++t) {
    const po::ImportUser& taker = takers[t];
    std::vector<size_t> found;
    // A known old id settles the search: if no gone row has it, the DN and e-mail are not tried
    // and the taker stays a plain new row.
    if (std::string_view previous = renaming.previous_of(taker.ThirdPartyID); !previous.empty()) {
      if (auto it = by_id.find(std::string(previous)); it != by_id.end()) found = {it->second};
    } else if (std::string key = PersonKey(StoredDn(taker), taker.Email.String()); !key.empty()) {
      if (auto it = by_person.find(key); it != by_person.end()) found = it->second;
    }
    if (found.empty()) continue;
    if (found.size() == 1) {
      claims[found.front()].push_back(t);
      continue;
    }
    // Every candidate is kept, although the message names just the first two: three gone rows give
    // three kept ids and one failed user.
    for (size_t g : found) out.kept.insert(old[g].ThirdPartyID);
    out.failed.push_back(
        Failure(taker, Ambiguous(old[found[0]].ThirdPartyID, old[found[1]].ThirdPartyID)));
    dropped.push_back(t);
  }

  std::vector<po::ImportUser> taken;
  std::vector<size_t> taken_by, taken_row;
  // A claimed row is kept whether it is taken over, contested or fails to be written. `taken`,
  // `taken_by` and `taken_row` grow together, so index k means the same takeover in all three.
  for (const auto& [g, ts] : claims) {
    out.kept.insert(old[g].ThirdPartyID);
    if (ts.size() == 1) {
      taken.push_back(TakeOverRow(jc, UserOf(takers[ts[0]]), old[g]));
      taken_by.push_back(ts[0]);
      taken_row.push_back(g);
      dropped.push_back(ts[0]);
      continue;
    }
    // Several takers for one gone row all fail with the same text, which names the first two, and
    // all their rows are removed.
    const std::string why = Ambiguous(takers[ts[0]].ThirdPartyID, takers[ts[1]].ThirdPartyID);
    for (size_t t : ts) {
      out.failed.push_back(Failure(takers[t], why));
      dropped.push_back(t);
    }
  }
  // Each claim drops its takers, so an empty `dropped` also means `taken` is empty and there is
  // nothing to write.
  if (dropped.empty()) {
    keep_held();
    return out;
  }

  // The fetched users' own rows go first: a source holds each id once.
  std::vector<std::string> remove;
  for (size_t t : dropped) remove.push_back(takers[t].UniqueID);
  if (auto s = store.BulkDelete(call, remove); !s) return Fail(s.error());
  std::vector<Status> written = store.UpdatePage(taken);
  for (size_t k = 0; k < taken.size(); ++k) {
    // Results are matched to `taken` by position; an entry beyond the end of `written` counts as a
    // failure. The failed user's own row is already deleted by now.
    if (k < written.size() && written[k]) {
      ++out.re_keyed;
      taken_over[taken_row[k]] = true;
      continue;
    }
    out.failed.push_back(Failure(takers[taken_by[k]],
                                 k < written.size() ? written[k].error().Text() : "not written"));
  }
  keep_held();
  return out;
}

}  // namespace tavix::importer
