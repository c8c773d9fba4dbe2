// What the cloud directories' clients share: https origins, requests that
// carry the grant's access token, and the fields of JSON answers. Only the
// clients' own .cpp files include this header.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "importer/cloud/cloud_options.h"
#include "lib/errors/error.h"
#include "lib/http/client.h"

namespace tavix::importer::cloud {

// The origin without trailing "/"; an error naming `what` unless it is https.
Result<std::string> HttpsBase(std::string base, std::string_view what);
// A client whose every request carries `token` as its bearer token, within
// the options' time limit and trusted CAs.
http::ClientPtr NewBearerClient(const std::string& token, const CloudClientOptions& options);
// The body as a JSON object; an error ("decode <what>: ...") otherwise.
Result<nlohmann::json> DecodeObject(std::string_view body, std::string_view what);
// The text at `key`; "" when absent, null or not a text.
std::string TextField(const nlohmann::json& object, std::string_view key);
bool BoolField(const nlohmann::json& object, std::string_view key);

}  // namespace tavix::importer::cloud
