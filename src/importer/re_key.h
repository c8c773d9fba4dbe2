// Re-keying of staged rows: after a change of the attribute that identifies
// a source's users, every fetched user comes with a new id. A user whose new
// id has no live row takes over the live row it held under its old id and
// that no user of the fetch carries, so that nobody looks gone, nobody is
// created twice and no platform user is merged into a second row. Without
// such a change nobody takes over anything: a new person at a leaver's DN is
// a new user, and the leaver is gone.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "data/apitypes/import.h"
#include "importer/sync_job.h"

namespace tavix::importer {

// What the fetch knows of its users' old ids after a change of the
// identifier attribute.
struct Renaming {
  // The id a fetched user (named by its new id) has by the old attribute;
  // empty when its entry lacks that attribute.
  std::function<std::string_view(std::string_view id)> previous_of;
  // Whether a gone row is one that a user the source returned held: its id
  // is such a user's old id, or, for a user whose entry lacks the old
  // attribute, its DN and e-mail are that user's (`PersonKey`).
  std::function<bool(const po::ImportUser& row)> held;
};

// A person as a DN and an e-mail tell them apart, as one key: both folded
// to lower case and trimmed; empty when either is empty.
std::string PersonKey(std::string_view dn, std::string_view email);
// The DN a staged row keeps among its attributes; empty when it has none.
std::string StoredDn(const po::ImportUser& row);

struct ReKeyOutcome {
  // Rows taken over by their fetched users.
  size_t re_keyed = 0;
  // Ids of gone rows not to be treated as gone: the rows taken over, the
  // candidates of an ambiguous match and every row a returned user held.
  std::unordered_set<std::string> kept;
  // Of the kept rows, those held by a returned user that took them not over
  // (its staging failed, its own row is bound, the match was ambiguous).
  size_t held = 0;
  // Users the fetch staged that fail now: an ambiguous match, or a row that
  // could not be taken over.
  std::vector<models::ImportResultUser> failed;
};

// Matches the rows of users gone from the source (`gone`: their ids) with
// the source's live rows that a fetched user holds without a binding (a
// proposal to create or merge, the user's first row under a new id), among
// the users the fetch carried (`carried` tells them by id). A gone row is the
// same person as such a row when its id is the user's old id; for a user
// whose entry lacks the old attribute, when its stored DN and e-mail are the
// user's. A single candidate on both sides is taken over: the fetched user's
// row is removed and the gone row takes the user's id and data. Two
// candidates on either side take over nothing and fail the user with both
// named. The fetched users' own rows are removed first (a source holds each
// id once), then the gone rows are rewritten: a failed removal is returned
// with every row as it was, while a gone row whose rewrite fails fails its
// user with the statement's error, that user's own row removed all the same.
Result<ReKeyOutcome> ReKeyGoneRows(const SyncJobContext& ctx, const Context& call,
                                   const std::vector<std::string>& gone,
                                   const std::function<bool(const std::string&)>& carried,
                                   const Renaming& renaming);

}  // namespace tavix::importer
