// A dialer over the real one that counts its dials, keeps the bound
// connections it made and wraps each so that every search on it is recorded
// (operation, base, filter, attributes) and a hook can run before a chosen
// search, e.g. to kill the server in the middle of a fetch.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "directory/ldap/ldap_conn.h"

namespace tavix::testing {

struct RecordedSearch {
  std::string op;  // "Get", "GetByDN", "Exist", "List" or "ListByPaging"
  std::string base;
  std::string filter;
  std::vector<std::string> attributes;
  bool operator==(const RecordedSearch&) const = default;
};

class RecordingDialer : public directory::Dialer {
 public:
  explicit RecordingDialer(std::shared_ptr<directory::Dialer> inner);

  Result<directory::LDAPConnPtr> Dial(std::string_view host, int port, bool ssl) override;
  Result<directory::BindLDAPConnPtr> DialBind(std::string_view host, int port, bool ssl,
                                              std::string_view dn, std::string_view pw) override;
  void SetClientCert(std::optional<model::ClientCert> cert) override;
  bool ValidateCert() const override;

  // Searches sent on the bound connections so far, in order.
  std::vector<RecordedSearch> Searches() const;
  // The searches of one operation only.
  std::vector<RecordedSearch> Searches(std::string_view op) const;
  void ClearSearches();
  // Runs `hook` before the `n`-th search (from 1) of operation `op` counted
  // from now, on the searching thread.
  void BeforeSearch(std::string op, int n, std::function<void()> hook);

  std::atomic<int> dials{0}, binds{0}, cert_sets{0};
  std::mutex mu;
  std::vector<directory::BindLDAPConnPtr> made;  // guarded by mu

 private:
  friend class RecordingConn;
  void Record(RecordedSearch search);

  std::shared_ptr<directory::Dialer> in_;
  mutable std::mutex searches_mu_;
  std::vector<RecordedSearch> searches_;  // guarded by searches_mu_
  std::string hook_op_;                   // guarded by searches_mu_
  int hook_at_ = 0;                       // guarded by searches_mu_
  int hook_seen_ = 0;                     // guarded by searches_mu_
  std::function<void()> hook_;            // guarded by searches_mu_
};

}  // namespace tavix::testing
