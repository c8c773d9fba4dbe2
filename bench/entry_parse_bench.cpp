// Parsing 20,000 fetched user entries into directory users by the shipped
// "ldap" attribute schema, against the same entries walked with plain libldap
// calls that copy every attribute value, in the same run and from the same
// slapd.
#include <benchmark/benchmark.h>
#include <ldap.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "data/directory/fetch.h"
#include "directory/entry_service.h"
#include "directory/kind_defaults.h"
#include "directory/ldap/ldap_conn.h"
#include "support/ldap_seed.h"
#include "support/slapd_harness.h"
#include "support/build_paths.h"

namespace tavix {
namespace {

using testing::SlapdServer;

// Both the seed size and the number of entries that the listing, the parse and the walk must each
// produce.
constexpr int kEntries = 20000;
// Shared by both benchmarks so that they handle the same attributes. The baseline also borrows
// pointers into these strings, so they must outlive its search.
const std::vector<std::string> kAttributes = {"objectClass", "entryUUID",   "uid",
                                              "mail",        "givenName",   "sn",
                                              "cn",          "displayName", "modifyTimestamp"};

SlapdServer& Server() { return testing::SharedSeededSlapd(kEntries); }

// Lists the users once, in pages of 1000, and keeps them for the rest of the process. A failed
// bind or an incomplete listing throws, so no benchmark runs on partial input.
const model::LDAPEntries& Entries() {
  static const model::LDAPEntries* entries = [] {
    auto& s = Server();
    auto bound = directory::NewDialer(log::CreateDebugLogger("bench"))
                     ->DialBind(s.host(), s.port(), false, SlapdServer::kAdminDn,
                                SlapdServer::kAdminPassword);
    if (!bound) throw std::runtime_error(bound.error().Text());
    auto r = (*bound)->ListByPaging(1000, nullptr, SlapdServer::kBase, testing::kSeedUserFilter,
                                    kAttributes);
    if (!r || r->Entries.size() != kEntries) throw std::runtime_error("listing incomplete");
    return new model::LDAPEntries(std::move(r->Entries));
  }();
  return *entries;
}

void BM_ParseUserEntries(benchmark::State& state) {
  auto logger = log::CreateDebugLogger("bench");
  model::LdapBaseConfig base;
  base.LdapImpl = "ldap";
  base.RootDn = SlapdServer::kBase;
  model::ImportEntriesReq req;
  // Copies the shared list before timing starts; each iteration then parses this one request.
  req.Users = Entries();
  req.AttributeMapping =
      directory::DefaultAttrMapping(base, std::string(TAVIX_SOURCE_DIR) + "/static", *logger);
  // Stops early if the default mapping came without the schema that this benchmark is meant to
  // measure.
  if (!req.AttributeMapping.AttributeSchema) throw std::runtime_error("no schema");
  auto svc = directory::NewImportEntryService(nullptr, logger);
  for (auto _ : state) {
    auto users = svc->ParseUserEntries(Context::Background(), req);
    if (!users || users->size() != kEntries) state.SkipWithError("parse incomplete");
    benchmark::DoNotOptimize(users);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_ParseUserEntries)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: one search result of the same entries kept by libldap, walked
// entry by entry and attribute by attribute, each value copied out.
void BM_Baseline_LibldapWalk(benchmark::State& state) {
  auto& s = Server();
  LDAP* ld = nullptr;
  std::string url = s.Url();
  if (ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS) throw std::runtime_error("init");
  int version = LDAP_VERSION3;
  // Must precede the bind: libldap defaults to protocol version 2, and ldap_sasl_bind_s refuses
  // anything below 3.
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  // A berval carries an explicit length, so the terminating zero is not sent. The cast only
  // satisfies the C struct's non-const pointer.
  berval cred{static_cast<ber_len_t>(strlen(SlapdServer::kAdminPassword)),
              const_cast<char*>(SlapdServer::kAdminPassword)};
  if (ldap_sasl_bind_s(ld, SlapdServer::kAdminDn, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr,
                       nullptr) != LDAP_SUCCESS) {
    throw std::runtime_error("bind");
  }
  std::vector<char*> attrs;
  for (const auto& a : kAttributes) attrs.push_back(const_cast<char*>(a.c_str()));
  // libldap finds the end of the attribute list by this null pointer.
  attrs.push_back(nullptr);
  LDAPMessage* res = nullptr;
  // One unpaged search before the loop. The whole result stays in res and every iteration walks it
  // again, so no network time is measured.
  int rc = ldap_search_ext_s(ld, SlapdServer::kBase, LDAP_SCOPE_SUBTREE, testing::kSeedUserFilter,
                             attrs.data(), 0, nullptr, nullptr, nullptr, 0, &res);
  if (rc != LDAP_SUCCESS) throw std::runtime_error(ldap_err2string(rc));
  for (auto _ : state) {
    std::vector<model::LDAPEntry> out;
    // Reserving up front keeps vector regrowth out of the baseline's time.
    out.reserve(kEntries);
    for (LDAPMessage* e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
      model::LDAPEntry entry;
      // ldap_get_dn allocates the string, so it is copied and then released with libldap's own
      // function. The entry e itself belongs to res and is not freed here.
      char* dn = ldap_get_dn(ld, e);
      entry.DN = dn;
      ldap_memfree(dn);
      // The cursor that ldap_first_attribute creates and ldap_next_attribute advances.
      BerElement* ber = nullptr;
      for (char* a = ldap_first_attribute(ld, e, &ber); a != nullptr;
           a = ldap_next_attribute(ld, e, ber)) {
        model::EntryAttribute attr;
        attr.Name = a;
        berval** values = ldap_get_values_len(ld, e, a);
        for (int i = 0; values != nullptr && values[i] != nullptr; ++i) {
          // Built from pointer and length, so a value containing zero bytes is copied whole.
          attr.Values.emplace_back(values[i]->bv_val, values[i]->bv_len);
        }
        ldap_value_free_len(values);
        // The name is freed only after the value look-up that needs it; the loop's step relies on
        // ber, not on a.
        ldap_memfree(a);
        entry.Attributes.push_back(std::move(attr));
      }
      // The 0 frees the cursor alone. Its buffer is part of the message in res, which later
      // iterations still read.
      if (ber != nullptr) ber_free(ber, 0);
      out.push_back(std::move(entry));
    }
    if (out.size() != kEntries) state.SkipWithError("walk incomplete");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
  // Released only after the last iteration, and before the unbind, which also destroys ld.
  ldap_msgfree(res);
  ldap_unbind_ext_s(ld, nullptr, nullptr);
}
BENCHMARK(BM_Baseline_LibldapWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tavix

BENCHMARK_MAIN();
