/*
 * Decides which request and response lines get logged, and masks secret values in JSON text. The
 * constructor turns the options into lookup sets and a checked output type, which CheckLogOutput
 * then reads for each line. RedactSecrets does not depend on a logger and is not called by one, so
 * code that logs JSON has to apply it to the text first.
 */
#include "lib/jsonrpc/logger.h"

#include <array>
#include <nlohmann/json.hpp>

#include "lib/jsonrpc/message.h"
#include "lib/jsontext/nesting.h"

namespace tavix::jsonrpc {
namespace {

// Methods whose results carry an access token or a credential code.
constexpr std::array<std::string_view, 2> kSecretResultMethods = {"token_getAccessToken",
                                                                  "credential_storeRecordAndCode"};

// Names are compared exactly, case included. RedactSecrets also searches the raw text for them, so
// a name added here takes effect in both places.
constexpr std::array<std::string_view, 7> kSecretMembers = {
    "password", "bind_password", "client_secret", "refresh_token", "access_token", "token", "key"};

constexpr std::string_view kRedacted = "******";

bool IsSecretMember(std::string_view key) {
  for (auto s : kSecretMembers) {
    if (key == s) return true;
  }
  return false;
}

void Redact(Value& v) {
  if (v.is_object()) {
    for (auto& [k, e] : v.items()) {
      if (IsSecretMember(k)) {
        // The whole value goes, whatever its type, so nothing below it is visited.
        e = kRedacted;
      } else {
        Redact(e);
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) Redact(e);
  }
}

}  // namespace

JsonRpcLogger::JsonRpcLogger(const LogOptions& options, log::LoggerPtr inner)
    : logger_(inner ? std::move(inner)
                    : log::CreateLogger(options.logger_name + " json-rpc-inner-logger",
                                        log::Level::kDebug)),
      enable_(options.enabled),
      show_panic_(options.show_panic),
      out_put_type_(options.output_type >= 1 && options.output_type <= 3 ? options.output_type
                                                                          : 3) {
  // An unset set means no filter. An empty target_ would hold back every method, so the sets are
  // made only from non-empty lists.
  if (!options.excluded_methods.empty()) {
    exclude_.emplace(options.excluded_methods.begin(), options.excluded_methods.end());
  }
  if (!options.target_methods.empty()) {
    target_.emplace(options.target_methods.begin(), options.target_methods.end());
  }
}

bool JsonRpcLogger::CheckLogOutput(const LogSite& site) const {
  if (!enable_) return false;
  // Tested before the configured lists, so naming such a method as a target does not bring its
  // results into the log.
  if (site.content == 2) {
    for (auto m : kSecretResultMethods) {
      if (site.method == m) return false;
    }
  }
  // Exclusion wins when a method is in both lists.
  if (exclude_ && exclude_->contains(site.method)) return false;
  if (target_ && !target_->contains(site.method)) return false;
  // Type 1 keeps responses, 2 requests and 3 both; other content depends on the lists alone.
  if (site.content == 1) return out_put_type_ == 2 || out_put_type_ == 3;
  if (site.content == 2) return out_put_type_ == 1 || out_put_type_ == 3;
  return true;
}

std::string RedactSecrets(std::string_view json) {
  if (json.empty()) return {};
  // Most texts hold no member that needs replacing; keep them as they are.
  bool maybe = json.find('\\') != std::string_view::npos;
  for (auto s : kSecretMembers) {
    if (maybe) break;
    maybe = json.find(s) != std::string_view::npos;
  }
  if (!maybe) return std::string(json);
  // The redaction and the writer recurse through the value.
  if (jsontext::NestedDeeperThan(json)) return fmt::format("({} bytes)", json.size());
  Value v = Value::parse(json, nullptr, false);
  // The parser is told not to throw, so malformed JSON arrives as a discarded value.
  if (v.is_discarded()) return fmt::format("({} bytes)", json.size());
  Redact(v);
  return EncodeValue(v);
}

}  // namespace tavix::jsonrpc
