// The identity-provider handlers served for real: the identity-provider
// controller over the real service (PostgreSQL with encryption on, the
// substitute user platform), the console core and the network application on
// HTTP test servers, the API object bound by initRoutes and the loopback
// server behind the request chain. Requests go by curl.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/description/description.h"
#include "gateway/rest/network_api.h"
#include "gateway/rest/zorvo_api.h"
#include "http/api_group.h"
#include "http/controller/controller.h"
#include "http/controller/routes.h"
#include "http/guard/front_guards.h"
#include "http/idp_request_limiter.h"
#include "http/panic_handler.h"
#include "http/server.h"
#include "idp/service/idp_world.h"
#include "lib/cert/cert.h"
#include "lib/http/client.h"
#include "support/console_core.h"
#include "support/running_service.h"
#include "support/build_paths.h"

namespace tavix::controller::testing {

using ::tavix::testing::HttpAnswer;
using ::tavix::testing::RecordedRequest;
using ::tavix::testing::ScriptedResponse;

using ConsoleCore = ::tavix::testing::ConsoleCore;

// Builds a complete server around the real identity-provider service, so a test sends HTTP
// requests and then checks the answer, the stored row and what the console core and network
// servers received. The constructor goes from properties to service, controller, routes and
// request chain, and starts the server last. Tests reach into the public members between requests
// to change the model, make the store fail or read rows. The guards share the world's clock.
// Shutdown runs in the destructor body, while the members a request may use still exist.
struct IdpFront {
  IdpFront() {
    // The refusal tests depend on this list: once the core reports UNVR or UNVR-PRO, requests
    // answer CODE_DIRECTORY_IDP_UNSUPPORT_DEVICE_TYPE.
    w.props->Set("zorvo.strovan_models", "UNVR,UNVR-PRO");
    w.props->Set("path.static", std::string(TAVIX_SOURCE_DIR) + "/static");
    // The handler keeps this object's address. The unique_ptr members rule out copying, so the
    // address stays good.
    w.zorvo.SetHandler([this](const RecordedRequest& r) { return core.Answer(r); });
    auto description = api::LoadDescription();
    EXPECT_TRUE(description.has_value());
    rest = api::NewTavixDirectoryAPI(std::move(*description));
    IdpControllerOptions options;
    options.props = w.props;
    options.network = rest::NewNetworkAPIGeneric(http::NewClient(), network.BaseUrl());
    options.scim_auth = guards.scim_auth;
    options.delegated_login = guards.delegated_login;
    Controller c;
    // The world owns the service and outlives the server.
    std::shared_ptr<idp::IdpService> service(w.service.get(), [](idp::IdpService*) {});
    c.Idp = std::make_shared<IdpController>(w.logger, service, w.cfg, w.env,
                                            rest::NewZorvoAPI(*w.props), std::move(options));
    initRoutes(*rest, c);
    api::Handler chain = ::tavix::http::WithApiV1Group(
        {::tavix::http::IDPRequestLimiter(guards.idp_requests, {"127.0.0.1"})}, rest->Serve());
    server = ::tavix::http::NewServer(::tavix::http::WithPanicHandler(std::move(chain), w.logger),
                                      {}, w.logger);
    auto st = server->Run(Context::Background());
    EXPECT_TRUE(st.has_value());
  }
  ~IdpFront() { (void)server->Shutdown(Context::Background()); }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server->Port()) + path;
  }
  HttpAnswer Call(const std::string& path, const std::vector<std::string>& args = {}) const {
    return ::tavix::testing::Curl(Url(path), args);
  }
  // Counts since construction, with no reset. A test that sends several requests has to subtract
  // an earlier reading.
  size_t DirectConnects() const {
    size_t n = 0;
    for (const auto& r : network.Requests()) {
      if (r.Path() == "/v2/api/site/default/settings/mgmt/direct_connect/enable") ++n;
    }
    return n;
  }

  idp::testing::World w;
  ConsoleCore core;
  ::tavix::testing::HttpTestServer network;
  // Must follow w, because members are initialised in declaration order and this one reads
  // w.clock.
  guard::FrontGuards guards = guard::NewFrontGuards(w.clock);
  std::unique_ptr<api::TavixDirectoryAPI> rest;
  // Declared last, so it is destroyed before the API object and the world it serves.
  std::unique_ptr<::tavix::http::Server> server;
};

// Text that is not JSON gives a discarded value and a test failure showing the body, where a
// throwing parse would hide what the server sent.
inline nlohmann::json Json(const HttpAnswer& a) {
  auto j = nlohmann::json::parse(a.body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << a.body;
  return j;
}

}  // namespace tavix::controller::testing
