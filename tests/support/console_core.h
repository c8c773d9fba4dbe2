// A substitute console core for an HTTP test server: its device information
// ("GET /api/info") and a store of user certificates, each change noted
// ("create <name>", "activate <id>", "delete <id>").
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lib/cert/cert.h"
#include "support/http_test_server.h"

namespace tavix::testing {

// One mutex covers all state, so requests can be answered on a server thread while the test sets
// up or inspects the store. Readers get copies, which stay valid when later requests change the
// store.
class ConsoleCore {
 public:
  // Holds only what differs between certificates; Json adds the fixed rest of a record.
  struct Cert {
    std::string id, name, fingerprint;
    bool active = false;
  };

  void Reset() {
    std::lock_guard lock(mu_);
    certs_.clear();
    changes_.clear();
    shortname_ = "UDM";
    fail_create_ = false;
    // Numbering starts over, so the first certificate created after a reset is "cert-1" again.
    next_ = 0;
  }
  void SetModel(std::string shortname) {
    std::lock_guard lock(mu_);
    shortname_ = std::move(shortname);
  }
  void FailCreate() {
    std::lock_guard lock(mu_);
    // Stays in force until Reset. A refused create stores no certificate, notes no change and uses
    // up no number.
    fail_create_ = true;
  }
  // A certificate already on the console, with the fingerprint of `pem`.
  void Add(std::string id, const std::string& pem, bool active) {
    // Notes no change, so Changes lists only what arrived as requests. The id should be unique,
    // because Answer acts on the first match.
    std::lock_guard lock(mu_);
    certs_.push_back({std::move(id), "old", Fingerprint(pem), active});
  }
  // The certificate records as "GET /api/userCertificates" answers them.
  std::vector<nlohmann::json> Listed() const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& c : certs_) out.push_back(Json(c));
    return out;
  }
  std::vector<std::string> Changes() const {
    std::lock_guard lock(mu_);
    return changes_;
  }

  ScriptedResponse Answer(const RecordedRequest& r) {
    // Held for the whole request, so a lookup and the change that follows are one step. The mutex
    // is not recursive: calling Listed or Changes from here would deadlock.
    std::lock_guard lock(mu_);
    const std::string path = r.Path();
    const std::string prefix = "/api/userCertificates";
    if (r.method == "GET" && path == "/api/info") {
      nlohmann::json info = {{"hardware", {{"shortname", shortname_}}},
                             {"wans", nlohmann::json::array()}};
      return ScriptedResponse::Json(200, info.dump());
    }
    if (r.method == "GET" && path == prefix) {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& c : certs_) list.push_back(Json(c));
      return ScriptedResponse::Json(200, list.dump());
    }
    if (r.method == "POST" && path == prefix) {
      if (fail_create_) return ScriptedResponse::Json(400, R"({"error":"refused"})");
      auto body = nlohmann::json::parse(r.body);
      // A new certificate starts inactive and needs a separate PUT to its status path. A body that
      // is not JSON throws before anything is stored.
      Cert c{"cert-" + std::to_string(++next_), body.value("name", ""),
             Fingerprint(body.value("cert", "")), false};
      changes_.push_back("create " + c.name);
      certs_.push_back(c);
      return ScriptedResponse::Json(201, Json(c).dump());
    }
    for (auto it = certs_.begin(); it != certs_.end(); ++it) {
      if (r.method == "PUT" && path == prefix + "/" + it->id + "/status") {
        // A missing "active" counts as false. Activating one certificate leaves the others as they
        // are, so several can be active at once.
        it->active = nlohmann::json::parse(r.body).value("active", false);
        changes_.push_back((it->active ? "activate " : "deactivate ") + it->id);
        return ScriptedResponse::Json(200, Json(*it).dump());
      }
      if (r.method == "DELETE" && path == prefix + "/" + it->id) {
        // Noted before the erase, which invalidates the iterator; returning at once keeps the loop
        // from advancing it.
        changes_.push_back("delete " + it->id);
        certs_.erase(it);
        return ScriptedResponse::Json(200, "{}");
      }
    }
    // Reached for an unknown id as well as for a path or method not handled above.
    return ScriptedResponse::Json(404, R"({"error":"not found"})");
  }

 private:
  // Text that does not parse gives an empty fingerprint instead of an error, so a create with a
  // bad certificate is still answered with 201.
  static std::string Fingerprint(const std::string& pem) {
    auto parsed = cert::ParseCert(pem);
    return parsed ? cert::GetFingerprint(**parsed) : "";
  }
  // The dates are constants, so the same certificate always yields the same record. The key
  // carries the id behind a marker, which makes it easy to search for in other output.
  static nlohmann::json Json(const Cert& c) {
    return {{"id", c.id},
            {"name", c.name},
            {"fingerprint", c.fingerprint},
            {"active", c.active},
            {"key", "PRIVATE-" + c.id},
            {"cert", "PEM"},
            {"version", 3},
            {"serial_number", "0A:1B"},
            {"subject", {{"common_name", c.name}}},
            {"issuer", {{"common_name", "Console CA"}}},
            {"subject_alt_name", {{"dns_names", {c.name}}}},
            {"valid_from", "2026-01-02T03:04:05Z"},
            {"valid_to", "2027-01-02T03:04:05Z"},
            {"created_at", "2026-01-02T03:05:00Z"},
            {"updated_at", "2026-02-03T04:05:06Z"}};
  }

  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;  // guards everything below
  std::vector<Cert> certs_;
  std::vector<std::string> changes_;
  std::string shortname_ = "UDM";
  bool fail_create_ = false;
  int next_ = 0;
};

}  // namespace tavix::testing
