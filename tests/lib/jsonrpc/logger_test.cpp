/*
 * Checks which JSON-RPC log lines get through, and that secrets are hidden in logged JSON. A
 * JsonRpcLogger is built from options and a capturing logger, is given lines marked as the request
 * or response of some method, and the capture shows which of them arrived. RedactSecrets is tested
 * on its own, as a function from text to text.
 */
#include "lib/jsonrpc/logger.h"

#include <gtest/gtest.h>

#include "support/capture_logger.h"

namespace tavix::jsonrpc {
namespace TAVIX_TEST_UNIT {

using ::tavix::testing::CaptureLogger;

// Output type 1 keeps only responses, 2 only requests, and the other values tried (0, 3 and 7)
// keep both. A non-empty target list admits just the methods in it, and exclusion wins when a
// method is in both lists. For token_getAccessToken and credential_storeRecordAndCode the response
// is dropped although output type 3 would show it, and naming the method as a target does not
// bring it back.
TEST(JsonRpcLogger, FilterMatrix) {
  struct Case {
    bool enable;
    std::vector<std::string> target, exclude;
    int output;
    std::string method;
    bool request, response;
  };
  const std::vector<std::string> none;
  const Case cases[] = {
      {true, none, none, 0, "user_getUser", true, true},
      {true, none, none, 1, "user_getUser", false, true},
      {true, none, none, 2, "user_getUser", true, false},
      {true, none, none, 3, "user_getUser", true, true},
      {true, none, none, 7, "user_getUser", true, true},
      {false, none, none, 3, "user_getUser", false, false},
      // What the properties give when "log.json_rpc_target" is empty.
      {true, {""}, {""}, 3, "user_getUser", false, false},
      {true, {"user_addUserSL"}, none, 3, "user_addUserSL", true, true},
      {true, {"user_addUserSL"}, none, 3, "user_getUser", false, false},
      {true, {"user_addUserSL"}, {"user_addUserSL"}, 3, "user_addUserSL", false, false},
      {true, none, {"user_getUser"}, 3, "user_getUser", false, false},
      {true, {"token_getAccessToken"}, none, 3, "token_getAccessToken", true, false},
      {true, none, none, 3, "credential_storeRecordAndCode", true, false},
  };
  for (const auto& c : cases) {
    LogOptions o;
    o.enabled = c.enable;
    o.target_methods = c.target;
    o.excluded_methods = c.exclude;
    o.output_type = c.output;
    auto capture = std::make_shared<CaptureLogger>("x");
    JsonRpcLogger log(o, capture);
    log.Debugf(RequestSite(c.method), "request {}", c.method);
    log.Debugf(ResponseSite(c.method), "response {}", c.method);
    // A line with no call site belongs to no method, so it passes every filter, even with logging
    // disabled.
    log.Debugf(std::nullopt, "always");
    std::string what = c.method + " output " + std::to_string(c.output);
    EXPECT_EQ(capture->Has("request"), c.request) << what;
    EXPECT_EQ(capture->Has("response"), c.response) << what;
    EXPECT_TRUE(capture->Has("always")) << what;
  }
}

TEST(JsonRpcLogger, InnerLoggerName) {
  JsonRpcLogger log(LogOptions{});
  EXPECT_EQ(log.Logger().Name(), " json-rpc-inner-logger");
}

// The formatted stack reaches the logger only if show_panic is set.
TEST(JsonRpcLogger, PanicStacksOnlyWhenAsked) {
  for (bool show : {false, true}) {
    LogOptions o;
    o.show_panic = show;
    auto capture = std::make_shared<CaptureLogger>("x");
    JsonRpcLogger log(o, capture);
    log.OutPutPanicStackf("stack {}", 1);
    EXPECT_EQ(capture->Has("stack 1"), show);
  }
}

TEST(RedactSecrets, ReplacesSecretMembersAtAnyDepth) {
  EXPECT_EQ(RedactSecrets(R"([{"username":"u","password":"hunter2","x":[{"token":"t","keys":1}]}])"),
            R"([{"username":"u","password":"******","x":[{"token":"******","keys":1}]}])");
  EXPECT_EQ(RedactSecrets(R"({"pass\u0077ord":"hunter2"})"), R"({"password":"******"})");
  EXPECT_EQ(RedactSecrets(R"(["plain",1])"), R"(["plain",1])");
  // Text that does not parse cannot be searched for secrets, so only its size is shown. Without
  // its closing brace this one has 21 bytes.
  EXPECT_EQ(RedactSecrets(R"({"password":"hunter2")"), "(21 bytes)");
  EXPECT_EQ(RedactSecrets(""), "");
  // A value nested past the bound is shown by its size only: the redaction
  // recurses, and its secrets could not be hidden otherwise.
  std::string deep =
      R"({"password":"p","x":)" + std::string(9000, '[') + std::string(9000, ']') + "}";
  // The size is 20 bytes before the brackets, 18000 brackets and the closing brace.
  EXPECT_EQ(RedactSecrets(deep), "(18021 bytes)");
}

}  // namespace
}  // namespace tavix::jsonrpc
