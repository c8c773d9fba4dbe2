#include "gateway/rest/zorvo_api.h"

#include <algorithm>

#include "gateway/rest/rest_common.h"
#include "lib/strings/percent.h"
#include "lib/utils/text.h"

namespace tavix::rest {

namespace {

// A certificate id is one path segment: refused when it could name another path.
Status CheckCertificateId(const std::string& id) {
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos) {
    return Failf("invalid user certificate id \"{}\"", id);
  }
  return Ok();
}

std::vector<std::string> ModelList(const props::AppProps& props) {
  std::vector<std::string> out;
  const std::string text = props.GetString(kStrovanModelsKey);
  for (auto piece : utils::SplitAll(text, ",")) {
    auto code = utils::TrimSpace(piece);
    if (!code.empty()) out.emplace_back(code);
  }
  return out;
}

// Decodes a 2xx answer (not 204) with a JSON content type into `out`;
// anything else leaves it empty.
template <typename T>
Status DecodeAnswer(const http::Response& res, T& out) {
  if (res.status < 200 || res.status > 299 || res.status == 204) return Ok();
  auto type = res.Header("Content-Type");
  if (!type || !IsJsonContentType(*type)) return Ok();
  auto value = models::Any::Parse(res.body, models::NumberMode::kExact);
  if (!value) return Fail(value.error());
  if (value->IsNull()) return Ok();
  return models::codec::Read(*value, out, models::ReadContext{});
}

class zorvoAPI final : public ZorvoAPI {
 public:
  zorvoAPI(http::ClientPtr client, std::string base_url, std::vector<std::string> models,
           log::LoggerPtr logger)
      : l_(std::move(logger)),
        base_url_(std::move(base_url)),
        client_(std::move(client)),
        strovan_models_(std::move(models)) {
    l_->Debugf("zorvo api created, host-url: {}", base_url_);
  }

  Result<ZorvoInfo> GetInfo() override {
    auto res = Send(Context::Background(), "GET", "/api/info");
    if (!res) return Fail(res.error());
    if (res->status != 200) return Fail(WrongStatusCode(res->status));
    ZorvoInfo info;
    if (auto s = DecodeAnswer(*res, info); !s) return Fail(s.error());
    info.strovan_models = strovan_models_;
    return info;
  }

  Result<std::vector<UserCertificate>> GetUserCertificates() override {
    auto res = Send(Context::Background(), "GET", "/api/userCertificates");
    if (!res) return Fail(res.error());
    if (res->status != 200) return Fail(WrongStatusCode(res->status));
    std::vector<UserCertificate> list;
    if (auto s = DecodeAnswer(*res, list); !s) return Fail(s.error());
    return list;
  }

  Result<UserCertificate> GetUserCertificate(const std::string& id) override {
    if (auto s = CheckCertificateId(id); !s) return Fail(s.error());
    return Certificate("GetUserCertificate", "GET",
                       "/api/userCertificates/" + strings::PercentEncode(id), "", {200});
  }

  Result<UserCertificate> CreateUserCertificate(
      const UserCertificateCreateParams& params) override {
    auto body = models::EncodeJSON(params);
    if (!body) return Fail(body.error());
    return Certificate("CreateUserCertificate", "POST", "/api/userCertificates", *body, {200, 201});
  }

  Result<UserCertificate> UpdateUserCertificateStatus(const std::string& id, bool active) override {
    if (auto s = CheckCertificateId(id); !s) return Fail(s.error());
    return Certificate("UpdateUserCertificateStatus", "PUT",
                       "/api/userCertificates/" + strings::PercentEncode(id) + "/status",
                       active ? R"({"active":true})" : R"({"active":false})", {200});
  }

  Status DeleteUserCertificates(const std::string& id) override {
    if (auto s = CheckCertificateId(id); !s) return Fail(s.error());
    auto res = Send(Context::Background(), "DELETE",
                    "/api/userCertificates/" + strings::PercentEncode(id));
    if (!res) return Fail(res.error());
    if (res->status != 200) {
      l_->Warnf("[DeleteUserCertificates] {}", LoggableBody(res->body));
      return Fail(WrongStatusCode(res->status));
    }
    return Ok();
  }

  Result<std::optional<ConsoleGroupInfo>> GetSelfConsoleGroupInfo(const Context& ctx) override {
    auto res = Send(ctx, "GET", "/api/consoleGroups/self");
    if (!res) {
      l_->Warnf("[GetSelfConsoleGroupInfo] {}", res.error());
      return Fail(res.error());
    }
    if (res->status < 200 || res->status > 299) {
      l_->Warnf("failed to get self console group info, status: {}, body: {}, err: <nil>",
                res->status, MaskedBody(res->body));
      return std::optional<ConsoleGroupInfo>();
    }
    ConsoleGroupInfo info;
    if (auto s = DecodeAnswer(*res, info); !s) {
      l_->Warnf("[GetSelfConsoleGroupInfo] {}", s.error());
      return Fail(s.error());
    }
    return std::optional<ConsoleGroupInfo>(std::move(info));
  }

 private:
  Result<http::Response> Send(const Context& ctx, const char* method, const std::string& path,
                              std::string body = {}, bool json_body = false) {
    http::Request req{method, base_url_ + path, {}, std::move(body)};
    if (json_body) req.headers.emplace_back("Content-Type", "application/json");
    return client_->Do(ctx, req);
  }

  Result<UserCertificate> Certificate(std::string_view op, const char* method,
                                      const std::string& path, std::string body,
                                      std::initializer_list<int> success) {
    bool with_body = !body.empty();
    auto res = Send(Context::Background(), method, path, std::move(body), with_body);
    if (!res) return Fail(res.error());
    if (std::find(success.begin(), success.end(), res->status) == success.end()) {
      l_->Warnf("[{}] {}", op, LoggableBody(res->body));
      return Fail(WrongStatusCode(res->status));
    }
    UserCertificate cert;
    if (auto s = DecodeAnswer(*res, cert); !s) return Fail(s.error());
    return cert;
  }

  log::LoggerPtr l_;
  const std::string base_url_;
  http::ClientPtr client_;
  const std::vector<std::string> strovan_models_;
};

}  // namespace

std::unique_ptr<ZorvoAPI> NewZorvoAPI(const props::AppProps& props) {
  return NewZorvoAPIGeneric(NewConsoleHttpClient(), props);
}

std::unique_ptr<ZorvoAPI> NewZorvoAPIGeneric(http::ClientPtr client, const props::AppProps& props,
                                             log::LoggerPtr logger) {
  if (!logger) logger = log::CreateDebugLogger("ZorvoService");
  std::string base = props.GetString("zorvo.api");
  if (base.empty()) base = kDefaultZorvoUrl;
  return std::make_unique<zorvoAPI>(std::move(client), std::move(base), ModelList(props),
                                    std::move(logger));
}

}  // namespace tavix::rest
