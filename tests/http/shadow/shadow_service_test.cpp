/*
 * Checks when the shadow-mode answer is reused and when it is looked up again, against a local
 * HTTP server that plays the API asked for the role. A Fixture joins that server, a clock moved by
 * hand and a capturing logger to one service. Tests script the server's answers, ask the service
 * and then count requests, since the count is what tells a kept answer from a new look-up.
 */
#include "http/shadow/shadow_service.h"

#include <gtest/gtest.h>

#include <future>

#include "frame/props/app_props.h"
#include "support/capture_logger.h"
#include "support/fake_clock.h"
#include "support/http_test_server.h"

namespace tavix::shadow {
namespace TAVIX_TEST_UNIT {

using tavix::testing::HttpTestServer;
using tavix::testing::ScriptedResponse;

struct Fixture {
  // Members are initialised before this body runs, so the server's address, the clock and the
  // logger are ready to be handed over.
  explicit Fixture(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    props::AppPropsImpl props;
    props.Set("zorvo.api", server.BaseUrl());
    auto core = rest::NewZorvoAPIGeneric(http::NewClient({.timeout = timeout}), props, logger);
    service = NewShadowService(logger, std::move(core), clock);
  }
  static ScriptedResponse Role(const std::string& role) {
    return ScriptedResponse::Json(200, R"({"role":")" + role + "\"}");
  }
  HttpTestServer server;
  std::shared_ptr<tavix::testing::FakeClock> clock = std::make_shared<tavix::testing::FakeClock>();
  std::shared_ptr<tavix::testing::CaptureLogger> logger =
      std::make_shared<tavix::testing::CaptureLogger>();
  std::shared_ptr<ShadowService> service;
};

TEST(ShadowService, AnswerKeptThirtySeconds) {
  Fixture f;
  f.server.Enqueue(Fixture::Role("SHADOW"));
  // The queued answer is used up first; the handler serves the requests after it.
  f.server.SetHandler([](const auto&) { return Fixture::Role("PRIMARY"); });
  EXPECT_EQ(f.service->IsShadowMode(), true);
  f.clock->Advance(std::chrono::seconds(29));
  EXPECT_EQ(f.service->IsShadowMode(), true);  // the role changed meanwhile; still kept
  EXPECT_EQ(f.server.RequestCount(), 1u);
  // 29 s plus 1 s: at exactly 30 s the answer no longer counts as fresh.
  f.clock->Advance(std::chrono::seconds(1));
  EXPECT_EQ(f.service->IsShadowMode(), false);
  EXPECT_EQ(f.server.RequestCount(), 2u);
}

TEST(ShadowService, ConcurrentMissesShareOneLookUp) {
  Fixture f;
  std::promise<void> release;
  auto released = release.get_future().share();
  f.server.SetHandler([released](const auto&) {
    released.wait();
    return Fixture::Role("SHADOW");
  });
  std::vector<std::future<Result<bool>>> calls;
  for (int i = 0; i < 64; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return f.service->IsShadowMode(); }));
  }
  // The handler holds the first request until the release, so calls made meanwhile find no kept
  // answer. A call that starts later finds the kept one, and the count is 1 either way.
  ASSERT_TRUE(f.server.WaitForRequests(1));
  release.set_value();
  for (auto& c : calls) EXPECT_EQ(c.get(), true);
  EXPECT_EQ(f.server.RequestCount(), 1u);
}

TEST(ShadowService, Answers) {
  struct Case {
    ScriptedResponse answer;
    bool want;
  };
  // The role is compared with case, so "shadow" is not shadow mode. A 404 and a missing role are
  // answers, not failures, and are kept like the others.
  const Case cases[] = {
      {ScriptedResponse::Text(404, "no group"), false},
      {Fixture::Role("shadow"), false},
      {Fixture::Role("PRIMARY"), false},
      {ScriptedResponse::Json(200, "{}"), false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.server.Enqueue(c.answer);
    EXPECT_EQ(f.service->IsShadowMode(), c.want) << c.answer.body;
    EXPECT_EQ(f.service->IsShadowMode(), c.want);
    EXPECT_EQ(f.server.RequestCount(), 1u);  // kept
  }
}

TEST(ShadowService, FailedLookUpIsNotKept) {
  // The short timeout makes the stalled request fail after 200 ms instead of 20 s.
  Fixture f(std::chrono::milliseconds(200));
  f.server.Enqueue(ScriptedResponse::Stall());
  f.server.Enqueue(Fixture::Role("SHADOW"));
  auto r = f.service->IsShadowMode();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(DeadlineExceeded()));
  EXPECT_TRUE(f.logger->Has("Default-ShadowService: get shadow mode failed: Get "))
      << f.logger->All();
  EXPECT_EQ(f.service->IsShadowMode(), true);  // asked again at once
  EXPECT_EQ(f.server.RequestCount(), 2u);
}

}  // namespace
}  // namespace tavix::shadow
