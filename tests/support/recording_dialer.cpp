#include "support/recording_dialer.h"

#include <utility>

namespace tavix::testing {

class RecordingConn : public directory::BindLDAPConn {
 public:
  RecordingConn(RecordingDialer* owner, directory::BindLDAPConnPtr in)
      : owner_(owner), in_(std::move(in)) {}

  Result<model::LDAPEntry> Get(std::string_view base, std::string_view filter,
                               const std::vector<std::string>& attributes) override {
    Note("Get", base, filter, attributes);
    return in_->Get(base, filter, attributes);
  }
  Result<model::LDAPEntry> GetByDN(std::string_view dn,
                                   const std::vector<std::string>& attributes) override {
    Note("GetByDN", dn, "", attributes);
    return in_->GetByDN(dn, attributes);
  }
  Result<bool> Exist(std::string_view base, std::string_view filter) override {
    Note("Exist", base, filter, {});
    return in_->Exist(base, filter);
  }
  Result<model::LDAPEntries> List(std::string_view base, std::string_view filter,
                                  const std::vector<std::string>& attributes) override {
    Note("List", base, filter, attributes);
    return in_->List(base, filter, attributes);
  }
  Result<directory::LdapSearchResult> ListByPaging(
      uint32_t paging_size, const directory::PagingSearchCallback& callback, std::string_view base,
      std::string_view filter, const std::vector<std::string>& attributes) override {
    Note("ListByPaging", base, filter, attributes);
    return in_->ListByPaging(paging_size, callback, base, filter, attributes);
  }
  Status Ping() override { return in_->Ping(); }

  Status Close() override { return in_->Close(); }
  bool IsClosed() const override { return in_->IsClosed(); }
  closer::Remover OnClose(closer::CloseCallback cb) override { return in_->OnClose(std::move(cb)); }
  closer::Remover OnError(closer::ErrorCallback cb) override { return in_->OnError(std::move(cb)); }
  void SetCloseCallback(closer::CloseCallback cb) override { in_->SetCloseCallback(std::move(cb)); }
  void SetErrorCallback(closer::ErrorCallback cb) override { in_->SetErrorCallback(std::move(cb)); }

 private:
  void Note(std::string_view op, std::string_view base, std::string_view filter,
            const std::vector<std::string>& attributes) {
    owner_->Record({std::string(op), std::string(base), std::string(filter), attributes});
  }

  RecordingDialer* owner_;
  directory::BindLDAPConnPtr in_;
};

RecordingDialer::RecordingDialer(std::shared_ptr<directory::Dialer> inner)
    : in_(std::move(inner)) {}

Result<directory::LDAPConnPtr> RecordingDialer::Dial(std::string_view host, int port, bool ssl) {
  ++dials;
  return in_->Dial(host, port, ssl);
}

Result<directory::BindLDAPConnPtr> RecordingDialer::DialBind(std::string_view host, int port,
                                                             bool ssl, std::string_view dn,
                                                             std::string_view pw) {
  ++binds;
  auto c = in_->DialBind(host, port, ssl, dn, pw);
  if (!c) return c;
  directory::BindLDAPConnPtr wrapped = std::make_shared<RecordingConn>(this, std::move(*c));
  std::lock_guard lock(mu);
  made.push_back(wrapped);
  return wrapped;
}

void RecordingDialer::SetClientCert(std::optional<model::ClientCert> cert) {
  ++cert_sets;
  in_->SetClientCert(std::move(cert));
}

bool RecordingDialer::ValidateCert() const { return in_->ValidateCert(); }

std::vector<RecordedSearch> RecordingDialer::Searches() const {
  std::lock_guard lock(searches_mu_);
  return searches_;
}

std::vector<RecordedSearch> RecordingDialer::Searches(std::string_view op) const {
  std::vector<RecordedSearch> out;
  std::lock_guard lock(searches_mu_);
  for (const auto& s : searches_) {
    if (s.op == op) out.push_back(s);
  }
  return out;
}

void RecordingDialer::ClearSearches() {
  std::lock_guard lock(searches_mu_);
  searches_.clear();
}

void RecordingDialer::BeforeSearch(std::string op, int n, std::function<void()> hook) {
  std::lock_guard lock(searches_mu_);
  hook_op_ = std::move(op);
  hook_at_ = n;
  hook_seen_ = 0;
  hook_ = std::move(hook);
}

void RecordingDialer::Record(RecordedSearch search) {
  std::function<void()> run;
  {
    std::lock_guard lock(searches_mu_);
    if (hook_ && search.op == hook_op_ && ++hook_seen_ == hook_at_) run = std::exchange(hook_, {});
    searches_.push_back(std::move(search));
  }
  if (run) run();
}

}  // namespace tavix::testing
