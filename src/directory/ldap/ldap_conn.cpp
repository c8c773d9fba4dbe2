/*
 * Wraps a raw LDAP client connection in two stages: an unbound one that tests passwords or binds
 * an account, and a bound one that searches. Upgrade produces the second from the first, and both
 * use the same network connection, while each wrapper has its own closer. Searches build a
 * request, run it and convert the raw entries to model entries. A base that does not exist counts
 * as an empty result, and other LDAP errors pass through DesensitizationLdapError before they
 * leave.
 */
#include "directory/ldap/ldap_conn.h"

#include <iterator>
#include <utility>

#include "lib/ldap/error.h"
#include "lib/strings/quote.h"

namespace tavix::directory {
namespace {

model::LDAPEntry ToEntry(ldap::Entry&& in) {
  model::LDAPEntry out;
  out.DN = std::move(in.dn);
  for (auto& a : in.attributes) {
    model::EntryAttribute attr;
    attr.Name = std::move(a.name);
    // The bytes are copied before the next line moves the same values away; in the opposite order
    // ByteValues would end up empty.
    attr.ByteValues = a.values;
    attr.Values = std::move(a.values);
    out.Attributes.push_back(std::move(attr));
  }
  return out;
}

model::LDAPEntries ToEntries(std::vector<ldap::Entry>&& in) {
  model::LDAPEntries out;
  out.Items.reserve(in.size());
  for (auto& e : in) out.Items.push_back(ToEntry(std::move(e)));
  return out;
}

std::vector<std::string> OrAll(const std::vector<std::string>& attributes) {
  return attributes.empty() ? std::vector<std::string>{"*"} : attributes;
}

// A size_limit of 0 means that the client asks for no limit, as LDAP defines it; Exist passes 1.
ldap::SearchRequest Subtree(std::string_view base, std::string_view filter,
                            std::vector<std::string> attributes, int size_limit = 0) {
  ldap::SearchRequest req;
  req.base = std::string(base);
  req.scope = ldap::Scope::kWholeSubtree;
  req.filter = std::string(filter);
  req.attributes = std::move(attributes);
  req.size_limit = size_limit;
  return req;
}

// The part both wrappers share: the closer, whose handler closes the shared
// client connection, and Ping.
template <typename Interface>
class connBase : public Interface {
 public:
  Status Close() override { return closer_->Close(); }
  bool IsClosed() const override { return closer_->IsClosed(); }
  closer::Remover OnClose(closer::CloseCallback cb) override {
    return closer_->OnClose(std::move(cb));
  }
  closer::Remover OnError(closer::ErrorCallback cb) override {
    return closer_->OnError(std::move(cb));
  }
  void SetCloseCallback(closer::CloseCallback cb) override {
    closer_->SetCloseCallback(std::move(cb));
  }
  void SetErrorCallback(closer::ErrorCallback cb) override {
    closer_->SetErrorCallback(std::move(cb));
  }
  // Judges by local state alone. The wrappers from one Upgrade have separate closers, so if one of
  // them closes the network connection, the other finds out here through IsClosing.
  Status Ping() override {
    if (closer_->IsClosed()) return Fail(closer::ErrClosed());
    // The client connection is ending although this closer was not told. Closing it here brings
    // its state in line with the connection before the error is returned.
    if (conn_->IsClosing()) {
      (void)closer_->Close();
      return Fail(closer::ErrClosed());
    }
    return Ok();
  }

 protected:
  connBase(log::LoggerPtr logger, ldap::ConnPtr conn)
      : logger_(std::move(logger)),
        conn_(std::move(conn)),
        closer_(std::make_shared<closer::CloserImpl>()) {
    // The handler captures its own copy of the connection pointer and not `this`, so it does not
    // depend on the wrapper still existing when it runs.
    closer_->SetCloseHandler([conn = conn_] {
      conn->Close();
      return Ok();
    });
  }

  log::LoggerPtr logger_;
  ldap::ConnPtr conn_;
  std::shared_ptr<closer::CloserImpl> closer_;
};

class bindLDAPConn final : public connBase<BindLDAPConn> {
 public:
  bindLDAPConn(log::LoggerPtr logger, ldap::ConnPtr conn)
      : connBase(std::move(logger), std::move(conn)) {}

  Result<model::LDAPEntry> Get(std::string_view base, std::string_view filter,
                               const std::vector<std::string>& attributes) override {
    return One(Subtree(base, filter, OrAll(attributes)));
  }

  // Base scope limits the search to the named entry, and the presence filter on objectClass
  // matches whatever kind of entry that is.
  Result<model::LDAPEntry> GetByDN(std::string_view dn,
                                   const std::vector<std::string>& attributes) override {
    ldap::SearchRequest req;
    req.base = std::string(dn);
    req.scope = ldap::Scope::kBaseObject;
    req.filter = "(objectClass=*)";
    req.attributes = OrAll(attributes);
    return One(std::move(req));
  }

  // Asks for at most one entry, since a single match settles the question.
  Result<bool> Exist(std::string_view base, std::string_view filter) override {
    auto r = conn_->Search(Subtree(base, filter, {"dn"}, 1));
    if (r) return !r->entries.empty();
    // With a limit of 1, a server that has two or more matches may answer with this code instead
    // of success. Going over the limit proves that a match exists, so it means true and not
    // failure.
    if (ldap::IsResultCode(r.error(), ldap::kSizeLimitExceeded)) return true;
    if (ldap::IsResultCode(r.error(), ldap::kNoSuchObject)) {
      logger_->Infof("LDAP No Such Object (32) for exist check base {}, treating as no entries",
                     strings::Quote(base));
      return false;
    }
    Error e = DesensitizationLdapError(logger_, r.error());
    logger_->Warnf("exist search failed {}", e);
    return Fail(e);
  }

  Result<model::LDAPEntries> List(std::string_view base, std::string_view filter,
                                  const std::vector<std::string>& attributes) override {
    auto r = conn_->SearchWithPaging(Subtree(base, filter, OrAll(attributes)), 100);
    if (r) return ToEntries(std::move(r->entries));
    if (ldap::IsResultCode(r.error(), ldap::kNoSuchObject)) {
      logger_->Infof("LDAP No Such Object (32) for base {}, treating as empty list",
                     strings::Quote(base));
      return model::LDAPEntries{};
    }
    Error e = DesensitizationLdapError(logger_, r.error());
    logger_->Warnf("search failed {}", e);
    return Fail(e);
  }

  // PagingLoop returns its errors raw, and they are logged and reduced here in one place. A
  // callback's error takes the same path; if it holds no LDAP error, it comes back with its text
  // and page number intact.
  Result<LdapSearchResult> ListByPaging(uint32_t paging_size, const PagingSearchCallback& callback,
                                        std::string_view base, std::string_view filter,
                                        const std::vector<std::string>& attributes) override {
    auto r = PagingLoop(paging_size, callback, base, filter, attributes);
    if (r) return r;
    Error e = DesensitizationLdapError(logger_, r.error());
    logger_->Warnf("ListByPaging failed {}", e);
    return Fail(e);
  }

 private:
  // Shared by Get and GetByDN, this insists on exactly one entry: 0 entries give DoesntExist, 1 is
  // returned, and 2 give TooManyEntries instead of an arbitrary pick. A missing base also gives
  // DoesntExist, so callers cannot tell it from a filter without matches.
  Result<model::LDAPEntry> One(ldap::SearchRequest req) {
    std::string base = req.base;
    auto r = conn_->Search(req);
    if (!r) {
      if (!ldap::IsResultCode(r.error(), ldap::kNoSuchObject)) {
        Error e = DesensitizationLdapError(logger_, r.error());
        logger_->Warnf("search failed {}", e);
        return Fail(e);
      }
      logger_->Infof("LDAP No Such Object (32) for base {}, treating as empty result",
                     strings::Quote(base));
      return Fail(model::DoesntExist());
    }
    if (r->entries.empty()) return Fail(model::DoesntExist());
    if (r->entries.size() > 1) return Fail(model::TooManyEntries());
    return ToEntry(std::move(r->entries.front()));
  }

  // Sends the same request repeatedly, changing only the paging cookie. With 250 matches, a page
  // size of 100 and pages filled by the server, the callback sees pages 1 and 2 with last=false,
  // then page 3 with 50 entries and last=true.
  Result<LdapSearchResult> PagingLoop(uint32_t paging_size, const PagingSearchCallback& callback,
                                      std::string_view base, std::string_view filter,
                                      const std::vector<std::string>& attributes) {
    if (paging_size == 0) return Fail("invalid pagingSize");
    ldap::SearchRequest req = Subtree(base, filter, OrAll(attributes));
    // The first request carries an empty cookie. This control must stay the last one in the list,
    // because the end of the loop replaces it through back().
    req.controls.push_back(ldap::PagingControl(paging_size, ""));
    LdapSearchResult result;
    int page = 0;
    while (true) {
      auto r = conn_->Search(req);
      if (!r) {
        // The result gathered so far is returned as success, without a callback for this request.
        // If the base is missing from the start, the callback is therefore not called at all.
        if (ldap::IsResultCode(r.error(), ldap::kNoSuchObject)) {
          logger_->Infof("LDAP No Such Object (32) for base {} in paging search, treating as empty",
                         strings::Quote(base));
          return result;
        }
        return Fail(r.error());
      }
      model::LDAPEntries entries = ToEntries(std::move(r->entries));
      for (auto& ref : r->referrals) result.Referrals.push_back(std::move(ref));
      // Controls are copied, not moved as the referrals are, because FindControl still has to read
      // them below and returns a pointer into r->controls.
      for (const auto& c : r->controls) result.Controls.push_back(c);
      ++page;
      const ldap::Control* paging = ldap::FindControl(r->controls, ldap::kPagingOid);
      std::optional<ldap::PagingValue> value;
      if (paging != nullptr) value = ldap::ParsePagingControl(*paging);
      // No paging control, one that cannot be parsed, or an empty cookie ends the loop, since
      // there is then nothing to ask the next page with.
      bool last = !value || value->cookie.empty();
      if (callback) {
        auto status = callback(page, entries, last);
        // A failing callback stops the search at once, and the pages collected so far are dropped.
        if (!status) return Fail(Error::Wrapf(status.error(), "callback[{}] failed", page));
      }
      // The page moves into the result once the callback has seen it.
      auto& all = result.Entries.Items;
      // The first page hands over its whole vector; later pages are appended by moving their
      // entries one by one.
      if (all.empty()) {
        all = std::move(entries.Items);
      } else {
        all.insert(all.end(), std::make_move_iterator(entries.Items.begin()),
                   std::make_move_iterator(entries.Items.end()));
      }
      if (last) return result;
      // The server's cookie marks where the next page starts. Sending the old control again would
      // not move the search forward.
      req.controls.back() = ldap::PagingControl(paging_size, value->cookie);
    }
  }
};

class ldapConn final : public connBase<LDAPConn> {
 public:
  ldapConn(log::LoggerPtr logger, ldap::ConnPtr conn)
      : connBase(std::move(logger), std::move(conn)) {}

  Result<BindLDAPConnPtr> Upgrade(std::string_view bind_dn, std::string_view password) override {
    logger_->Infof("upgrade");
    logger_->Debugf("upgrade bind dn {}", bind_dn);
    auto bound = conn_->SimpleBind(bind_dn, password);
    if (!bound) {
      // The order matters: ParseKnownCodeError needs the server's diagnostic text to find the
      // sub-code, and DesensitizationLdapError drops that text. A coded error from the first
      // passes through the second unchanged.
      Error e = DesensitizationLdapError(logger_, ParseKnownCodeError(logger_, bound.error()));
      logger_->Warnf("bind failed {}", e);
      return Fail(e);
    }
    return NewBindLDAPConn(logger_->CreateChildLogger("BindLDAPConnImpl"), conn_);
  }

  Status Test(std::string_view user_dn, std::string_view password) override {
    auto bound = conn_->SimpleBind(user_dn, password);
    if (bound) return Ok();
    Error e = DesensitizationLdapError(logger_, ParseKnownCodeError(logger_, bound.error()));
    logger_->Warnf("bind by username failed {}", e);
    return Fail(e);
  }

  static BindLDAPConnPtr NewBindLDAPConn(log::LoggerPtr logger, ldap::ConnPtr conn) {
    return std::make_shared<bindLDAPConn>(std::move(logger), std::move(conn));
  }
};

}  // namespace

// The logger is dereferenced here, so it must not be null.
LDAPConnPtr NewLDAPConn(log::LoggerPtr logger, ldap::ConnPtr conn) {
  return std::make_shared<ldapConn>(logger->CreateChildLogger("LDAPConn"), std::move(conn));
}

}  // namespace tavix::directory
