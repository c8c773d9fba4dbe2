#include "gateway/rest/cloud_api.h"

#include <nlohmann/json.hpp>

#include "gateway/rest/rest_common.h"
#include "lib/http/client.h"
#include "lib/utils/text.h"

namespace tavix::rest {

namespace {

constexpr char kUserAgent[] = "TavixDirectory/0.0.1+20/20";

// The answer envelope.
struct AuthorizeResp {
  std::string code;
  std::string msg;
  std::string data;
  TAVIX_API_RECORD(AuthorizeResp, TAVIX_FIELD(code, "code"), TAVIX_FIELD(msg, "msg"),
                   TAVIX_FIELD(data, "data"));
};
struct FetchResp {
  std::string code;
  std::string msg;
  DirectoryOauthFetchResp data;
  TAVIX_API_RECORD(FetchResp, TAVIX_FIELD(code, "code"), TAVIX_FIELD(msg, "msg"),
                   TAVIX_FIELD(data, "data"));
};
TAVIX_API_SCHEMA(AuthorizeResp);
TAVIX_API_SCHEMA(FetchResp);

// The answer as it may be logged: without its tokens.
std::string LogForm(const AuthorizeResp& r) { return models::EncodeJSON(r).value_or(""); }
std::string LogForm(FetchResp r) {
  r.data.token.reset();
  return models::EncodeJSON(r).value_or("");
}

class standardCloudAPI final : public StandardCloudAPI {
 public:
  standardCloudAPI(std::string token, log::LoggerPtr logger, CloudApiOptions options)
      : l_(std::move(logger)), config_error_(CheckBase(options.base_url)) {
    while (options.base_url.ends_with('/')) options.base_url.pop_back();
    base_url_ = std::move(options.base_url);
    http::Headers headers = {{"User-Agent", kUserAgent}, {"Content-Type", "application/json"}};
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    client_ = http::NewClient({.timeout = options.timeout,
                               .default_headers = std::move(headers),
                               .ca_file = options.ca_file});
  }

  Result<std::string> GetImportAuthorize(const std::string& source,
                                         const std::string& state) override {
    auto r =
        Call<AuthorizeResp>("GetImportAuthorize", "GET", "/api/v1/directory/oauth/authorize",
                            {{"source", source}, {"state", state}}, "", "GetImportAuthorize res:");
    if (!r) return Fail(r.error());
    return std::move(r->data);
  }

  Result<DirectoryOauthFetchResp> FetchImportAuthorize(const std::string& state) override {
    auto r = Call<FetchResp>("FetchImportAuthorize", "GET", "/api/v1/directory/oauth/fetch",
                             {{"state", state}}, "", "FetchImportAuthorize, res:");
    if (!r) return Fail(r.error());
    return std::move(r->data);
  }

  Result<DirectoryOauthFetchResp> RefreshImportAuthorize(
      const std::string& source, const std::string& refresh_token) override {
    nlohmann::json body = {{"refresh_token", refresh_token}};
    auto r = Call<FetchResp>("RefreshImportAuthorize", "POST", "/api/v1/directory/oauth/refresh",
                             {{"source", source}},
                             body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                             "RefreshImportAuthorize, res:");
    if (!r) return Fail(r.error());
    return std::move(r->data);
  }

 private:
  static std::optional<Error> CheckBase(const std::string& base) {
    if (base.empty()) {
      return Error::Newf("cloud identity API address is not set (property \"{}\")",
                         kCloudIdentityApiKey);
    }
    if (!base.starts_with("https://")) {
      return Error::Newf(
          "cloud identity API address must start with \"https://\" (property \"{}\")",
          kCloudIdentityApiKey);
    }
    return std::nullopt;
  }

  template <typename Envelope>
  Result<Envelope> Call(std::string_view op, const char* method, std::string_view path,
                        const std::vector<std::pair<std::string, std::string>>& query,
                        std::string body, std::string_view success_label) {
    if (config_error_) return Fail(*config_error_);
    std::string url = base_url_ + std::string(path) + "?" + http::EncodeQuery(query);
    auto res = client_->Do({method, url, {}, std::move(body)});
    if (!res) return Fail(res.error());
    if (res->status != 200) {
      // The failure reaches log lines and answers: never with the tokens.
      std::string text =
          MaskedBody(utils::TrimSpace(res->body), {"access_token", "refresh_token", "token"});
      l_->Warnf("{} failed, res: {}, {}", op, res->status, text);
      return Fail(Error::New(text));
    }
    auto envelope = models::DecodeJSON<Envelope>(res->body, models::NumberMode::kExact);
    if (!envelope) return Fail(envelope.error());
    if (envelope->code != "SUCCESS") {
      l_->Warnf("{} failed, res: {}", op, LogForm(*envelope));
      return Fail(Error::New(envelope->msg));
    }
    if (l_->Enabled(log::Level::kDebug)) l_->Debugf("{} {}", success_label, LogForm(*envelope));
    return envelope;
  }

  log::LoggerPtr l_;
  const std::optional<Error> config_error_;
  std::string base_url_;
  http::ClientPtr client_;
};

}  // namespace

CloudApiOptions CloudApiOptionsFromProps(const props::AppProps& props) {
  CloudApiOptions o;
  o.base_url = props.GetString(kCloudIdentityApiKey);
  return o;
}

std::unique_ptr<StandardCloudAPI> NewStandardCloudAPI(std::string access_token,
                                                      log::LoggerPtr logger,
                                                      CloudApiOptions options) {
  return std::make_unique<standardCloudAPI>(std::move(access_token), std::move(logger),
                                            std::move(options));
}

}  // namespace tavix::rest
