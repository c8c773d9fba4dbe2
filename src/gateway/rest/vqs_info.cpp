#include "gateway/rest/vqs_info.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace tavix::rest {

VqsInfoClient::VqsInfoClient(std::string base, http::ClientPtr client)
    : base_(std::move(base)), client_(std::move(client)) {
  if (!client_) {
    client_ = http::NewClient({.timeout = kVqsInfoTimeout, .max_body_bytes = 64 * 1024});
  }
}

Result<VqsInfo> VqsInfoClient::GetVqsInfo(const Context& ctx) const {
  http::Request req;
  req.url = base_ + "/ipc/api/v1/info";
  auto resp = client_->Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Failf("get vqs info failed, status code: {}", resp->status);
  auto doc = nlohmann::json::parse(resp->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail("decode vqs info failed: not a JSON object");
  VqsInfo info;
  auto code = doc.find("code");
  if (code != doc.end() && code->is_string()) info.code = code->get<std::string>();
  auto data = doc.find("data");
  if (data != doc.end() && data->is_object()) {
    auto flag = [&](const char* key) {
      auto it = data->find(key);
      return it != data->end() && it->is_boolean() && it->get<bool>();
    };
    info.is_setup = flag("is_setup");
    info.is_setup_draft = flag("is_setup_draft");
    info.data_json = data->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else if (data != doc.end() && !data->is_null()) {
    return Fail("decode vqs info failed: \"data\" is not an object");
  }
  return info;
}

}  // namespace tavix::rest
