/*
 * Strips secrets from a stored setting in three steps: the key selects the member names, the text
 * is parsed, and Blank walks the tree before it is written out again. The text of other keys
 * passes through untouched.
 */
#include "http/controller/local_config_view.h"

#include <vector>
#include <nlohmann/json.hpp>

#include "frame/cfgs/config_keys.h"

namespace tavix::controller {
namespace {

using nlohmann::ordered_json;

// Blanks every member named in `names`, at any depth.
void Blank(ordered_json& v, const std::vector<std::string_view>& names) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      bool secret = false;
      for (auto n : names) secret = secret || it.key() == n;
      if (secret) {
        // The whole value goes, even an object or array, so nothing beneath it is left to visit.
        it.value() = "";
      } else {
        Blank(it.value(), names);
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) Blank(e, names);
  }
}

}  // namespace

std::string WithoutSecrets(std::string_view key, const std::string& text) {
  std::vector<std::string_view> names;
  if (key == cfgs::kLdapConfigBase.Text()) {
    names = {"bind_password", "entra_client_secret"};
  } else if (key == cfgs::kCloudDirectoryConfigBase.Text()) {
    names = {"AccessToken", "RefreshToken"};
  } else if (key == cfgs::kLdapCert.Text()) {
    names = {"key"};
  } else {
    return text;
  }
  if (text.empty()) return text;
  auto doc = ordered_json::parse(text, nullptr, false);
  // Parsing reports failure here instead of throwing; echoing unparsable text could expose the
  // secret.
  if (doc.is_discarded()) return "";
  Blank(doc, names);
  return doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace tavix::controller
