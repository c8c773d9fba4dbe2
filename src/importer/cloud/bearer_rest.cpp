/*
 * Turns configured addresses into https origins, builds HTTP clients that send a bearer token, and
 * takes JSON answers apart. DecodeObject settles the shape of a body first; TextField and
 * BoolField can then read it without failing.
 */
#include "importer/cloud/bearer_rest.h"

#include <fmt/format.h>

#include "lib/jsontext/nesting.h"

namespace tavix::importer::cloud {

Result<std::string> HttpsBase(std::string base, std::string_view what) {
  while (base.ends_with('/')) base.pop_back();
  if (!base.starts_with("https://") || base.size() == 8) {
    return Fail(Error::Newf("{} address must be an https address: \"{}\"", what, base));
  }
  return base;
}

http::ClientPtr NewBearerClient(const std::string& token, const CloudClientOptions& options) {
  return http::NewClient({.timeout = options.timeout,
                          .default_headers = {{"Authorization", "Bearer " + token}},
                          .ca_file = options.ca_file,
                          .max_body_bytes = 16 * 1024 * 1024});
}

Result<nlohmann::json> DecodeObject(std::string_view body, std::string_view what) {
  if (jsontext::NestedDeeperThan(body)) {
    return Fail(Error::Newf("decode {}: the answer nests too deeply", what));
  }
  // With exceptions turned off, bad JSON comes back as a discarded value.
  nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return Fail(Error::Newf("decode {}: the answer is not JSON", what));
  if (!value.is_object()) return Fail(Error::Newf("decode {}: the answer is not an object", what));
  return value;
}

std::string TextField(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  // The type is tested first because get would throw on a number or null.
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool BoolField(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace tavix::importer::cloud
