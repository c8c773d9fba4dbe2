// The one way every controller method handles a request: the request's
// context, the service calls with CheckError after each, and the answer in
// the operation's responder. A method returns its responder and raises every
// failure (helper::CheckError and its kin), which the request chain's catcher
// answers with the error envelope.
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/http.h"
#include "api/responders.h"
#include "data/apitypes/envelopes.h"
#include "data/define/enums.h"
#include "data/platform/paging.h"
#include "frame/helper/raise.h"
#include "frame/metadata/action_record.h"
#include "lib/context/context.h"

namespace tavix::controller {

// The request's context; a fresh background context when there is no request.
Context RequestContext(const api::Request* request);

// The body of an envelope answer with the success values (code 1,
// "CODE_SUCCESS", empty message) and its data left unset.
template <typename Body>
Body SuccessBody() {
  Body body{};
  if constexpr (std::derived_from<Body, models::StandardPageAPIResponse>) {
    static_cast<models::StandardPageAPIResponse&>(body) = models::SuccessPageResponse(0, 0, 0);
  } else {
    static_cast<models::StandardAPIResponse&>(body) = models::SuccessResponse();
  }
  return body;
}

// The success envelope alone: `OK` is the responder, its payload the body.
template <typename OK>
api::ResponderPtr Envelope() {
  return OK().WithPayload(SuccessBody<typename OK::Payload>());
}

// The success envelope with `data` under "data".
template <typename OK, typename D>
api::ResponderPtr WithData(D&& data) {
  auto body = SuccessBody<typename OK::Payload>();
  body.Data = std::forward<D>(data);
  return OK().WithPayload(std::move(body));
}

// The page envelope: "num", "page" and "total" of the service's page, the
// page's items under "data".
template <typename OK, typename D>
api::ResponderPtr Page(const model::PageResult& page, D&& items) {
  typename OK::Payload body{};
  static_cast<models::StandardPageAPIResponse&>(body) =
      models::SuccessPageResponse(page.Num, page.Page, page.Total);
  body.Data = std::forward<D>(items);
  return OK().WithPayload(std::move(body));
}

// A service call's answer checked (a failure raised) and its value answered
// under "data".
template <typename OK, typename T>
api::ResponderPtr DataOf(const Context& ctx, Result<T> result) {
  helper::CheckError(ctx, result);
  return WithData<OK>(std::move(*result));
}

// A service call's answer checked and its list answered under "data", one
// reference an item.
template <typename OK, typename T>
api::ResponderPtr ListOf(const Context& ctx, const Result<std::vector<T>>& result) {
  helper::CheckError(ctx, result);
  return WithData<OK>(std::vector<models::Ref<T>>(result->begin(), result->end()));
}

// A service call's answer checked and the success envelope alone answered:
// what the call gave back is not shown.
template <typename OK, typename R>
api::ResponderPtr Checked(const Context& ctx, const R& result) {
  helper::CheckError(ctx, result);
  return Envelope<OK>();
}

// A service call's page checked and answered in the page envelope, each item
// as `to_item` makes it.
template <typename OK, typename R, typename F>
api::ResponderPtr PageOf(const Context& ctx, const R& page, F&& to_item) {
  helper::CheckError(ctx, page);
  using Item = std::decay_t<decltype(to_item(page->items.front()))>;
  std::vector<models::Ref<Item>> items;
  items.reserve(page->items.size());
  for (const auto& item : page->items) items.emplace_back(to_item(item));
  return Page<OK>(page->page, std::move(items));
}

// A failure answered in the operation's own responder: code 0, the failure's
// code and the message as given, no data.
template <typename OK>
api::ResponderPtr Refusal(std::string_view code, std::string msg) {
  typename OK::Payload body{};
  body.Code = 0;
  body.CodeS = std::string(code);
  body.Msg = std::move(msg);
  return OK().WithPayload(std::move(body));
}

// The user source a path's "source" names: its ASCII upper case compared
// byte for byte with the keys of the source table. Any other text raises
// "CODE_DIRECTORY_PARAMS_INVALID" ("unknown import source").
define::ImportUserSource SourceOfKey(std::string_view key);

// The outcome of one user action for the metrics: made before any check and
// saved when the handler ends, whichever way (an answer or a raised error).
// CheckErrorWithRecord writes into the same record, so a raised failure is
// saved with its code and text.
class ActionRecordGuard {
 public:
  ActionRecordGuard(std::string category, std::string action);
  ~ActionRecordGuard();
  ActionRecordGuard(const ActionRecordGuard&) = delete;
  ActionRecordGuard& operator=(const ActionRecordGuard&) = delete;

  metadata::ActionRecord& record() { return *record_; }
  metadata::ActionRecord* operator->() { return record_.get(); }

 private:
  std::shared_ptr<metadata::ActionRecord> record_;
};

// Whether a request came from the cloud-side user service: its header
// "X-From-Service" is exactly "VQS".
bool FromVqs(const std::optional<std::string>& x_from_service);

}  // namespace tavix::controller
