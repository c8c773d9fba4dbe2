// Re-keying of staged rows: after a change of the attribute that identifies
// a source's users, every fetched user comes with a new id. A user whose new
// id has no live row takes over the live row that is the same person and
// that no user of the fetch carries, so that nobody looks gone, nobody is
// created twice and no platform user is merged into a second row.
#pragma once

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "data/apitypes/import.h"
#include "importer/sync_job.h"

namespace tavix::importer {

struct ReKeyOutcome {
  // Rows taken over by their fetched users.
  size_t re_keyed = 0;
  // Ids of gone rows not to be treated as gone: the rows taken over and the
  // candidates of an ambiguous match.
  std::unordered_set<std::string> kept;
  // Users the fetch staged that fail now: an ambiguous match, or a row that
  // could not be taken over.
  std::vector<models::ImportResultUser> failed;
};

// Matches the rows of users gone from the source (`gone`: their ids) with
// the source's live rows that a fetched user holds without a binding (a
// proposal to create or merge, the user's first row under a new id), among
// the users the fetch carried (`carried` tells them by id). A gone row is the same person as
// such a row when its stored DN is the same, or else when it is bound to the
// platform user that the fetched user's e-mail matches exactly. A single
// candidate on both sides is taken over: the fetched user's row is removed
// and the gone row takes the user's id and data. Two candidates on either
// side take over nothing and fail the user with both named. The fetched
// users' own rows are removed first (a source holds each id once), then the
// gone rows are rewritten: a failed removal is returned with every row as it
// was, while a gone row whose rewrite fails fails its user with the
// statement's error, that user's own row removed all the same.
Result<ReKeyOutcome> ReKeyGoneRows(const SyncJobContext& ctx, const Context& call,
                                   const std::vector<std::string>& gone,
                                   const std::function<bool(const std::string&)>& carried);

}  // namespace tavix::importer
