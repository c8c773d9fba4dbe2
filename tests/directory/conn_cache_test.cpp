// The cached directory connections against a real slapd, with the settings
// in the real local settings on PostgreSQL.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/local_configs_provider.h"
#include "data/db/database_service.h"
#include "data/db/db_test_env.h"
#include "directory/directory_service.h"
#include "frame/cfgs/config_keys.h"
#include "lib/errors/errs.h"
#include "support/ldap_responder.h"
#include "support/recording_dialer.h"
#include "support/slapd_harness.h"
#include "support/test_ca.h"
#include "support/build_paths.h"

namespace tavix::directory {
namespace TAVIX_TEST_UNIT {

using tavix::testing::CaptureLogger;
using tavix::testing::RecordingDialer;
using tavix::testing::SlapdServer;

// Counts the reads of the stored client certificate.
class CountingConfigs : public cfgs::LocalConfigs {
 public:
  explicit CountingConfigs(std::shared_ptr<cfgs::LocalConfigs> inner) : in_(std::move(inner)) {}
  // Atomic because the service may call Read from several test threads at once.
  std::atomic<int> cert_reads{0};

  // The count goes up before the call is forwarded, so a read that finds nothing counts too.
  // ClientCertificateReadOnlyWhenNeeded relies on this when it expects 1 with no certificate
  // stored.
  Result<std::optional<std::string>> Read(std::string_view key) override {
    if (key == cfgs::kLdapCert.Text()) ++cert_reads;
    return in_->Read(key);
  }
  Status Set(std::string_view key, std::string_view text) override { return in_->Set(key, text); }
  Status DeleteConfig(std::string_view key) override { return in_->DeleteConfig(key); }
  bool Exits(std::string_view key) override { return in_->Exits(key); }
  Status DumpTo(std::ostream& w) override { return in_->DumpTo(w); }

 private:
  std::shared_ptr<cfgs::LocalConfigs> in_;
};

class ConnCacheTest : public ::testing::Test {
 protected:
  // Builds the chain from the bottom up: a fresh database, the local settings on it, then the
  // counting and recording wrappers, and last the service that uses them. A failed ASSERT here
  // also keeps the test body from running.
  void SetUp() override {
    name_ = tavix::testing::CreateTestDatabase("dirconn");
    props_ = db::testing::TestProps(name_);
    props_->Set("db.encrypted", "false");
    props_->Set("path.static", std::string(TAVIX_SOURCE_DIR) + "/static");
    auto s = db::NewDatabaseService(logger_, props_, vault_);
    ASSERT_TRUE(s) << s.error().Text();
    db_ = std::move(*s);
    auto c = app::ProvideLocalConfigs(logger_, db::ProvideOrmDB(*db_), *props_, *vault_);
    ASSERT_TRUE(c) << c.error().Text();
    // The service gets this same wrapper, so a test can change settings through cfg_ and count
    // what the service reads from it.
    cfg_ = std::make_shared<CountingConfigs>(*c);
    DialerOptions options;
    options.ca_file = tavix::testing::SharedTestPki().ca.ca_file();
    dialer_ = std::make_shared<RecordingDialer>(NewDialer(logger_, options));
    svc_ = NewDirectoryService({.configs = cfg_, .logger = logger_, .ldap_dialer = dialer_}, {});
  }

  // Stores the settings and then drops the service's cached copy, in that order. A failed ASSERT
  // leaves only this helper, so the cache is then not cleared and the calling test goes on.
  void StoreBase(const std::string& host, int port, bool ssl,
                 const std::string& password = SlapdServer::kAdminPassword) {
    model::LdapBaseConfig b;
    b.Host = host;
    b.Port = port;
    b.SSL = ssl;
    b.BindDn = SlapdServer::kAdminDn;
    b.BindPassword = password;
    b.RootDn = SlapdServer::kBase;
    b.LdapImpl = "ldap";
    ASSERT_TRUE(cfg_->SetJsonText(cfgs::kLdapConfigBase, *models::EncodeJSON(b)));
    // Without this the service would keep answering with the host and port it cached earlier, and
    // a test that moves to a second server would still dial the first.
    svc_->ClearCachedConfigBase();
  }

  // Members are destroyed in reverse order, so svc_ goes before the dialer, the settings and the
  // database it works on. Keep that order when adding members.
  std::string name_;
  std::shared_ptr<props::AppPropsImpl> props_;
  std::shared_ptr<CaptureLogger> logger_ = std::make_shared<CaptureLogger>("Default");
  std::shared_ptr<db::testing::FixedVault> vault_ = std::make_shared<db::testing::FixedVault>();
  std::unique_ptr<db::DatabaseService> db_;
  std::shared_ptr<CountingConfigs> cfg_;
  std::shared_ptr<RecordingDialer> dialer_;
  std::unique_ptr<DirectoryService> svc_;
  Context ctx_ = Context::Background();
};

// Follows the two cached slots through their life. Bound connections are counted in binds (1, then
// 2 after the restart, then 3 after closeConns) and unbound ones in dials (1, then 2), so the
// slots can be checked apart.
TEST_F(ConnCacheTest, ReusesTheBoundConnectionAndRedialsAfterARestart) {
  auto slapd = std::make_unique<SlapdServer>();
  StoreBase(slapd->host(), slapd->port(), false);
  auto a = svc_->GetOrCreateAuthConn(ctx_);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  auto b = svc_->GetOrCreateAuthConn(ctx_);
  ASSERT_TRUE(b.has_value());
  // Equal raw pointers prove that the second call returned the very same connection and not an
  // equal one.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(dialer_->binds, 1);
  EXPECT_TRUE((*a)->Exist(SlapdServer::kBase, "(objectClass=*)").has_value());
  // SSL is off: the stored certificate is never read.
  ASSERT_TRUE(cfg_->SetJsonText(cfgs::kLdapCert, R"({"crt":"c","key":"k"})"));
  EXPECT_EQ(cfg_->cert_reads, 0);

  // The client side is not told about the kill. The next GetOrCreateAuthConn has to find out by
  // pinging the cached connection, which is what the log checks below look for.
  slapd->Kill();
  EXPECT_FALSE((*a)->Exist(SlapdServer::kBase, "(objectClass=*)").has_value());
  auto restarted = std::make_unique<SlapdServer>();
  StoreBase(restarted->host(), restarted->port(), false);
  auto c = svc_->GetOrCreateAuthConn(ctx_);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  // The variable a still owns the dead connection, so its address cannot have been reused and the
  // comparison of pointers is meaningful.
  EXPECT_NE(c->get(), a->get());
  EXPECT_EQ(dialer_->binds, 2);
  EXPECT_TRUE(logger_->Has("ping auth conn failed")) << logger_->All();
  EXPECT_TRUE(logger_->Has("recreate it"));
  EXPECT_TRUE((*c)->Exist(SlapdServer::kBase, "(objectClass=*)").has_value());
  EXPECT_EQ(cfg_->cert_reads, 0);

  // The unbound slot: reused, then both emptied by closeConns.
  auto u1 = svc_->getOrCreateUnAuthConn(ctx_);
  ASSERT_TRUE(u1.has_value()) << u1.error().Text();
  auto u2 = svc_->getOrCreateUnAuthConn(ctx_);
  ASSERT_TRUE(u2.has_value());
  EXPECT_EQ(u1->get(), u2->get());
  EXPECT_EQ(dialer_->dials, 1);
  svc_->closeConns();
  // c and u1 still hold their connections after closeConns, so the objects are alive but closed,
  // and a ping reports an error.
  EXPECT_FALSE((*c)->Ping().has_value());
  EXPECT_FALSE((*u1)->Ping().has_value());
  auto d = svc_->GetOrCreateAuthConn(ctx_);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(dialer_->binds, 3);
  ASSERT_TRUE(svc_->getOrCreateUnAuthConn(ctx_).has_value());
  EXPECT_EQ(dialer_->dials, 2);
  // Nothing logged the password.
  EXPECT_FALSE(logger_->Has(SlapdServer::kAdminPassword)) << logger_->All();
}

// Three dials with SSL on. Certificate reads go 1, 2, 2 and hand-overs to the dialer go 0, 1, 1:
// once the dialer holds a certificate, even the read is skipped.
TEST_F(ConnCacheTest, ClientCertificateReadOnlyWhenNeeded) {
  auto slapd = std::make_unique<SlapdServer>();
  StoreBase("localhost", slapd->tls_port(), true);
  // SSL on, nothing stored: a warning, and the dial goes on without one.
  auto a = svc_->GetOrCreateAuthConn(ctx_);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ(cfg_->cert_reads, 1);
  EXPECT_TRUE(logger_->Has("client cert not found")) << logger_->All();
  EXPECT_EQ(dialer_->cert_sets, 0);

  // A stored usable certificate is handed to the dialer once; a dialer that
  // holds one is not given it again.
  const auto& client = tavix::testing::SharedTestPki().client;
  model::ClientCert cert{client.cert_pem, client.key_pem, "c.pem", "k.pem"};
  ASSERT_TRUE(cfg_->SetJsonText(cfgs::kLdapCert, *models::EncodeJSON(cert)));
  // Empties the slot so that the next call really dials. A cached connection would be returned
  // without looking at the certificate at all.
  svc_->closeConns();
  ASSERT_TRUE(svc_->GetOrCreateAuthConn(ctx_).has_value());
  EXPECT_EQ(cfg_->cert_reads, 2);
  EXPECT_EQ(dialer_->cert_sets, 1);
  svc_->closeConns();
  ASSERT_TRUE(svc_->GetOrCreateAuthConn(ctx_).has_value());
  EXPECT_EQ(cfg_->cert_reads, 2);
  EXPECT_EQ(dialer_->cert_sets, 1);
  EXPECT_FALSE(logger_->Has("PRIVATE KEY")) << logger_->All();
}

// Uses a scripted responder, since the test needs an exact result code and diagnostic text from
// the server.
TEST_F(ConnCacheTest, FailedBindLeavesTheSlotEmpty) {
  tavix::testing::ResponderScript script;
  // 49 is LDAP's general invalidCredentials result. The narrower locked-account code expected
  // below has to come from the diagnostic text.
  script.bind_code = 49;
  script.bind_diagnostic =
      "80090308: LdapErr: DSID-0C09042F, comment: AcceptSecurityContext "
      "error, data 775, v2580";
  tavix::testing::LdapResponder responder(script);
  // The password is a distinctive string, so that searching the whole log for it cannot hit
  // something else by chance.
  StoreBase("127.0.0.1", responder.port(), false, "pw-that-must-not-show");
  // The second round shows that the failure was not cached: binds equals i each time, so 1 and
  // then 2.
  for (int i = 1; i <= 2; ++i) {
    auto a = svc_->GetOrCreateAuthConn(ctx_);
    ASSERT_FALSE(a.has_value());
    EXPECT_TRUE(errs::IsCode(a.error(), "CODE_DIRECTORY_INVALID_CREDENTIALS_ACCOUNT_LOCKED"))
        << a.error().Text();
    EXPECT_EQ(dialer_->binds, i);  // nothing was kept, the next call dials again
  }
  EXPECT_TRUE(logger_->Has("dial bind failed")) << logger_->All();
  EXPECT_FALSE(logger_->Has("pw-that-must-not-show")) << logger_->All();

  // Settings that cannot be read are reported as such.
  ASSERT_TRUE(cfg_->DeleteConfig(cfgs::kLdapConfigBase.Text()));
  // The base settings are cached from the loop above, so deleting the stored key alone would go
  // unnoticed.
  svc_->ClearCachedConfigBase();
  auto none = svc_->GetOrCreateAuthConn(ctx_);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(errs::IsCode(none.error(), "CODE_DIRECTORY_NOT_REGISTERED"));
  EXPECT_TRUE(logger_->Has("get config failed")) << logger_->All();
}

// Callers may race past an empty slot and dial more than once. What must hold is that they all get
// the same connection and that each surplus one is closed.
TEST_F(ConnCacheTest, ConcurrentFirstCallersShareOneConnection) {
  auto slapd = std::make_unique<SlapdServer>();
  StoreBase(slapd->host(), slapd->port(), false);
  constexpr int kCallers = 32;
  std::vector<BindLDAPConnPtr> got(kCallers);
  {
    // The inner scope joins the threads when the vector is destroyed, so got is complete before it
    // is read below.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      // i is captured by value because the loop goes on changing it. Each thread writes its own
      // element, so got needs no lock.
      callers.emplace_back([&, i] {
        auto c = svc_->GetOrCreateAuthConn(ctx_);
        // A failed call leaves a null pointer, which then fails the comparison with held.
        if (c) got[i] = *c;
      });
    }
  }
  auto held = svc_->GetOrCreateAuthConn(ctx_);
  ASSERT_TRUE(held.has_value());
  for (const auto& c : got) EXPECT_EQ(c.get(), held->get());
  // made is guarded by the dialer's mutex. The lock is taken only after the last service call,
  // since a dial under it could block on the same mutex.
  std::lock_guard lock(dialer_->mu);
  // Checks first that every counted bind was recorded, so that the loop below misses no
  // connection.
  ASSERT_EQ(static_cast<int>(dialer_->made.size()), dialer_->binds.load());
  for (const auto& made : dialer_->made) {
    if (made.get() == held->get()) {
      EXPECT_TRUE(made->Ping().has_value());
    } else {
      EXPECT_FALSE(made->Ping().has_value());  // every extra connection was closed
    }
  }
}

}  // namespace
}  // namespace tavix::directory
