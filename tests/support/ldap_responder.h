// A scripted LDAP server on 127.0.0.1 (port 0) for the answers a real slapd
// cannot be made to give: a chosen bind result and diagnostic message, paged
// searches answered without the paging control or ending in a chosen code, a
// chosen search failing with a chosen code, a listener that accepts and never
// answers, and a small directory answered as Active Directory answers it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tavix::testing {

// One entry of the scripted directory; values are raw bytes (a binary
// objectGUID is its 16 bytes), DNs are kept as written (escaped commas
// included).
struct ResponderEntry {
  std::string dn;
  std::vector<std::pair<std::string, std::vector<std::string>>> attributes;
};

struct ResponderScript {
  int bind_code = 0;
  std::string bind_matched_dn;
  std::string bind_diagnostic;
  // A search answers this many entries ("cn=entry-NNNN,dc=responder,dc=test"),
  // in pages of the requested size when the request carries the paging control.
  int entries = 0;
  bool paging = true;  // false: one page and no paging control in the answer
  int fail_page = 0;   // this page (from 1) answers `fail_code` and no entries
  int fail_code = 0;
  int search_code = 0;  // the result code of the last page
  // This search (from 1, counted over all connections; the later pages of a
  // paged search belong to it) answers `fail_search_code` on its page
  // `fail_search_page` (from 1) and no entries.
  int fail_search = 0;
  int fail_search_page = 1;
  int fail_search_code = 0;
  bool silent = false;  // accept connections and never send a byte

  // When not empty, searches are answered from these entries instead of the
  // numbered ones, as Active Directory answers them: by base (a base that
  // neither is nor holds an entry answers code 32) and scope, by filter (and,
  // or, not, equality and presence; attribute names and values compared
  // without regard to case, anything else matching nothing), with the
  // requested attributes only ("*" or none: all), the size limit and paging.
  std::vector<ResponderEntry> directory;
  // A multi-valued attribute with more values than this is answered in
  // ranges: "member;range=0-1499" for a plain request, and
  // "member;range=1500-*" (or "...-2999" while more follow) for a request of
  // "member;range=1500-*".
  int range_limit = 1500;
  // A server that gets ranges wrong: the ranged answer from this value on is
  // named by `bad_range_name` instead (empty: as it should be) ...
  size_t bad_range_from = 0;
  std::string bad_range_name;
  // ... or no range ever ends in "*": past the last value they start over.
  bool endless_ranges = false;
  // References (LDAP URLs) answered beside the entries of every subtree
  // search of the directory.
  std::vector<std::string> referrals;
};

class LdapResponder {
 public:
  explicit LdapResponder(ResponderScript script = {});
  ~LdapResponder();
  LdapResponder(const LdapResponder&) = delete;
  LdapResponder& operator=(const LdapResponder&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // From now on nothing is answered, on open connections as on new ones.
  void Silence() { silenced_.store(true); }
  // Requests received so far.
  int binds() const { return binds_.load(); }
  int searches() const { return searches_.load(); }

  static std::string EntryDn(int i);
  static constexpr const char* kBase = "dc=responder,dc=test";
  // Requests of the scripted directory: "base|filter|attr1,attr2" in
  // arrival order, the filter as the server decoded it.
  std::vector<std::string> DirectorySearches() const;

 private:
  struct Impl;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::atomic<int> binds_{0};
  std::atomic<int> searches_{0};
  std::atomic<int> started_{0};  // searches begun (first pages)
  std::atomic<bool> silenced_{false};
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavix::testing
