// The mistakes of a first directory set-up, as an administrator makes them
// through the running service: each refusal keeps its code and says in "msg"
// what went wrong, naming the address as it was typed, while the logs keep
// it masked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service_fixture.h"
#include "support/ldap_responder.h"
#include "support/ldap_seed.h"
#include "support/process.h"
#include "support/slapd_harness.h"

namespace tavix::app {
namespace TAVIX_TEST_UNIT {

using nlohmann::json;
using ::tavix::testing::FreeLoopbackPort;
using ::tavix::testing::LdapResponder;
using ::tavix::testing::SlapdServer;
using testing::RunningService;

constexpr const char* kUnreachable = "CODE_DIRECTORY_UNREACHABLE_LDAP";
// Expected not only for a wrong password but also when the password is missing and when the server
// insists on TLS before a bind.
constexpr const char* kBindAuthFailed = "CODE_DIRECTORY_BIND_AUTH_FAILED";

class SetupRefusals : public testing::ServiceTest {};

// One service process takes all the cases in turn. They stay independent because each refusal must
// leave no directory registered, and the successful set-up has to come after the loop, which
// expects CODE_DIRECTORY_NOT_REGISTERED after each case.
TEST_F(SetupRefusals, EachMistakeIsAnsweredWithItsCodeAndItsCause) {
  const auto seed = ::tavix::testing::MakeSeedLdif({.users = 1, .groups = 0});
  SlapdServer slapd({.seed_ldif = seed.first});
  SlapdServer tls_only({.require_tls = true});
  LdapResponder silent({.silent = true});
  // Nothing in this test listens on this port, so connecting to it is refused. The number is kept
  // because the log check after the loop looks for the same address.
  const int closed_port = FreeLoopbackPort();

  struct Case {
    std::string name;
    std::string host;
    // An int, because one case needs 70000: a 16-bit port would wrap it to 4464 and the range
    // check would not be reached.
    int port;
    bool ssl;
    // Empty means the field is left out of the request. Cases that should fail before the bind
    // carry "x", so that a missing password cannot be the reason for the refusal.
    std::string password;
    std::string code;
    std::vector<std::string> msg_parts;  // in this order
  };
  const std::string plain = "ldap://127.0.0.1:";
  const std::string tls = "ldaps://127.0.0.1:";
  // Built only once the servers are up, since their ports are part of the expected texts. The
  // TLS-only server gets the correct password, which leaves result 13 (confidentiality required)
  // as the cause.
  const std::vector<Case> cases = {
      {"directory down",
       "127.0.0.1",
       closed_port,
       false,
       "x",
       kUnreachable,
       {"dial failed: connection refused by " + plain + std::to_string(closed_port)}},
      {"host that does not resolve",
       "no-such-host.invalid",
       389,
       false,
       "x",
       kUnreachable,
       {"dial failed: host not found: no-such-host.invalid"}},
      {"port outside the TCP range",
       "127.0.0.1",
       70000,
       false,
       "x",
       kUnreachable,
       {"dial failed: port 70000 is not a TCP port"}},
      {"TLS to a plain port",
       "127.0.0.1",
       slapd.port(),
       true,
       "x",
       kUnreachable,
       {"dial failed: TLS handshake with " + tls + std::to_string(slapd.port()) + " failed: ",
        "not TLS on that port"}},
      {"certificate of a private CA",
       "127.0.0.1",
       slapd.tls_port(),
       true,
       "x",
       kUnreachable,
       {"dial failed: TLS handshake with " + tls + std::to_string(slapd.tls_port()) + " failed: ",
        "certificate not trusted", "system's trust store", "README"}},
      {"directory that never answers",
       silent.host(),
       silent.port(),
       false,
       "x",
       kUnreachable,
       {"dial failed: no answer from " + plain + std::to_string(silent.port()) + " in 1 s"}},
      {"directory that requires TLS",
       "127.0.0.1",
       tls_only.port(),
       false,
       SlapdServer::kAdminPassword,
       kBindAuthFailed,
       {"dial failed: the server requires TLS (LDAP result 13"}},
      {"missing password",
       "127.0.0.1",
       slapd.port(),
       false,
       "",
       kBindAuthFailed,
       {"dial failed: missing field bind_password"}},
      {"wrong password",
       "127.0.0.1",
       slapd.port(),
       false,
       "wrong",
       kBindAuthFailed,
       {"dial failed: invalid credentials"}},
  };

  auto options = Options(true);
  // Keeps the silent directory's case short and fixes the "in 1 s" that its message must contain.
  options.extra_props = "ldap:\n  response_timeout: 1\n";
  RunningService service(options);
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json body = {{"type", "LDAP"},
                 {"ldap_impl", "ldap"},
                 {"host", c.host},
                 {"port", c.port},
                 {"ssl", c.ssl},
                 {"bind_dn", SlapdServer::kAdminDn},
                 {"root_dn", SlapdServer::kBase}};
    // The key is omitted rather than sent empty, which is what "missing field bind_password" is
    // about.
    if (!c.password.empty()) body["bind_password"] = c.password;
    json a = Call(service, "POST", "/api/v1/admin/ldap/setup", body);
    EXPECT_EQ(a.value("codeS", ""), c.code) << last_.body;
    const std::string msg = a.value("msg", "");
    size_t at = 0;
    for (const auto& part : c.msg_parts) {
      // Each search starts behind the previous match, so the parts must appear in order without
      // overlapping: "dial failed: invalid credentials" found at 0 moves the start to 32. A
      // missing part leaves the start alone, and the later parts are still checked.
      size_t found = msg.find(part, at);
      EXPECT_NE(found, std::string::npos) << "\"" << part << "\" in " << msg;
      if (found != std::string::npos) at = found + part.size();
    }
    // Nothing was registered by a refused set-up.
    EXPECT_EQ(Call(service, "GET", "/api/v1/admin/ldap/config/base").value("codeS", ""),
              "CODE_DIRECTORY_NOT_REGISTERED");
  }
  // The answer names the address; the log does not.
  const std::string log = service.process().output();
  // The output read here covers every refusal, as it is taken after the loop.
  EXPECT_EQ(log.find(plain + std::to_string(closed_port)), std::string::npos) << log;

  // With the right settings the same service sets the directory up.
  json ok = Call(service, "POST", "/api/v1/admin/ldap/setup",
                 {{"type", "LDAP"},
                  {"ldap_impl", "ldap"},
                  {"host", "127.0.0.1"},
                  {"port", slapd.port()},
                  {"bind_dn", SlapdServer::kAdminDn},
                  {"bind_password", SlapdServer::kAdminPassword},
                  {"root_dn", SlapdServer::kBase}});
  // The default of -1 makes an answer without "code" fail the check.
  EXPECT_EQ(ok.value("code", -1), 1) << last_.body;
  StopCleanly(service);
}

}  // namespace
}  // namespace tavix::app
