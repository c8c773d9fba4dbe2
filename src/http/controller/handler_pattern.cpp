/*
 * Non-template helpers shared by the handlers: they pick a request's context, turn a path key into
 * a user source, save the action record and test the calling service's header.
 */
#include "http/controller/handler_pattern.h"

#include <cstdlib>

#include "frame/helper/raise.h"
#include "lib/strings/ascii.h"

namespace tavix::controller {

Context RequestContext(const api::Request* request) {
  return request != nullptr ? request->ctx : Context::Background();
}

define::ImportUserSource SourceOfKey(std::string_view key) {
  // Only the incoming key is upper-cased, so a table key holding a lower-case letter would never
  // match.
  const std::string upper = strings::AsciiUpper(key);
  for (const auto& entry : define::ImportUserSources()) {
    if (entry.key == upper) return entry.source;
  }
  helper::PanicCheckError(std::optional<Error>(Error::New("unknown import source")),
                          "CODE_DIRECTORY_PARAMS_INVALID");
  std::abort();  // not reached: PanicCheckError raises
}

ActionRecordGuard::ActionRecordGuard(std::string category, std::string action)
    : record_(std::make_shared<metadata::ActionRecord>()) {
  record_->Category = std::move(category);
  record_->Action = std::move(action);
}

ActionRecordGuard::~ActionRecordGuard() { metadata::SaveActionRecord(record_); }

bool FromVqs(const std::optional<std::string>& x_from_service) {
  // An absent header gives false before the value is read; the comparison is case-sensitive, so
  // "vqs" gives false too.
  return x_from_service.has_value() && *x_from_service == "VQS";
}

}  // namespace tavix::controller
