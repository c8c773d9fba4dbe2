/*
 * The non-template half of the JSON helpers: it dumps an already built JSON value, and a failure
 * either comes back as nothing or is logged and ends the process.
 */
#include "lib/utils/json.h"

#include <cstdlib>

#include "lib/utils/std_log.h"

namespace tavix::utils::internal {
namespace {

std::string DumpReplacing(const nlohmann::json& j, int indent) {
  // The false leaves non-ASCII text unescaped.
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::optional<std::string> Dump(const nlohmann::json& j, int indent) {
  try {
    return DumpReplacing(j, indent);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string DumpOrFatal(const nlohmann::json& j, int indent) {
  try {
    return DumpReplacing(j, indent);
  } catch (const std::exception& e) {
    // Does not return, so this path needs no return value.
    FatalEncode(e.what());
  }
}

void FatalEncode(std::string_view what) {
  StdLog(std::string("json encode failed: ") + std::string(what));
  std::exit(1);
}

Error DecodeError(std::string_view what, std::string_view text) {
  return Error::New(std::string(what) + ": " + std::string(text));
}

}  // namespace tavix::utils::internal
