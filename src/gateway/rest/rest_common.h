// Pieces shared by the REST clients of the console's own services.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/error.h"
#include "lib/http/client.h"

namespace tavix::rest {

// The client both console services are reached with: 20 seconds for a whole
// exchange and the "User-Agent" "Directory".
http::ClientPtr NewConsoleHttpClient();

// "WrongStatusCode: 404".
Error WrongStatusCode(int status);

// Whether a "Content-Type" value names JSON ("application/json",
// "application/problem+json; charset=utf-8", ...).
bool IsJsonContentType(std::string_view content_type);

// Member names whose values an answer body never shows in a log line.
using SecretKeys = std::vector<std::string_view>;

// An answer body as it may be logged: in a JSON body every member named in
// `secret_keys` holds "******" instead of its value; in other text every PEM
// private-key block is replaced by "******".
std::string MaskedBody(std::string_view body, const SecretKeys& secret_keys = {"key"});
// The same with blanks trimmed at both ends.
std::string LoggableBody(std::string_view body, const SecretKeys& secret_keys = {"key"});

}  // namespace tavix::rest
