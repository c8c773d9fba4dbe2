// SCIM error bodies byte for byte, their log form, the wrapping of any
// failure with a chosen status, and the SCIM error carried as an error value.
#include "idp/scim/error.h"

#include <gtest/gtest.h>

#include "support/capture_logger.h"

namespace tavix::scim {
namespace TAVIX_TEST_UNIT {

// Empty members are left out of the body instead of being written as empty strings: with no
// scimType and no detail, only schemas and status remain. The status is written as a JSON string,
// and the text form fills in a fixed sentence when the detail is empty.
TEST(ScimError, BodyAndText) {
  struct Case {
    ErrorResponse e;
    std::string json;
    std::string text;
  };
  // Closes the array but not the object; each case appends its members, starting with a comma, and
  // the final brace.
  const std::string schemas = R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:Error"])";
  std::vector<Case> cases = {
      {{"noTarget", "Not <Found>", 404},
       schemas + R"(,"scimType":"noTarget","detail":"Not <Found>","status":"404"})",
       "404 (noTarget) - Not <Found>"},
      {{"", "", 500}, schemas + R"(,"status":"500"})", "500 - No detailed human-readable message"},
      {{"", "bad \"path\"", 400},
       schemas + R"(,"detail":"bad \"path\"","status":"400"})",
       "400 - bad \"path\""},
      {Uniqueness(),
       schemas +
           R"(,"scimType":"uniqueness","detail":"One or more of the attribute values are already in use or are reserved.","status":"409"})",
       "409 (uniqueness) - One or more of the attribute values are already in use or are "
       "reserved."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.ToJson(), c.json);
    EXPECT_EQ(c.e.Text(), c.text);
  }
  for (const auto& [e, type] :
       std::vector<std::pair<ErrorResponse, std::string>>{{InvalidFilter(), "invalidFilter"},
                                                          {InvalidSyntax(), "invalidSyntax"},
                                                          {InvalidValue(), "invalidValue"},
                                                          {Mutability(), "mutability"}}) {
    EXPECT_EQ(e.scimType, type);
    EXPECT_EQ(e.status, 400);
  }
  EXPECT_EQ(InvalidFilter().detail,
            "The specified filter syntax was invalid, or the specified attribute and filter "
            "comparison combination is not supported.");
}

// A 500 hides the cause from the client behind a fixed detail while the log keeps it, whereas a
// 404 passes the error's own text through. With no error the detail is "unknown error" and a line
// is still logged, but a 302 logs nothing.
TEST(ScimError, WrapperScimError) {
  struct Case {
    std::optional<Error> error;
    int status;
    std::string detail;
    std::string logged;  // empty: nothing logged
  };
  std::vector<Case> cases = {
      {Error::New("pq: connection refused"), 500, "InternalServerError",
       "[SCIM] ERROR err pq: connection refused"},
      {Error::New("Not Found"), 404, "Not Found", "[SCIM] ERROR err Not Found"},
      {std::nullopt, 409, "unknown error", "[SCIM] ERROR err "},
      {Error::New("moved"), 302, "moved", ""},
  };
  for (const auto& c : cases) {
    // A new logger for every case, so the line count below covers this one call.
    testing::CaptureLogger logger;
    auto e = WrapperScimError(logger, c.error, c.status);
    EXPECT_EQ(e, (ErrorResponse{"", c.detail, c.status}));
    auto lines = logger.Lines();
    if (c.logged.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      // An assertion that stops the test, because the next lines index the first entry.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
      // The level is warning although the logged text itself says ERROR.
      EXPECT_EQ(logger.Entries()[0].level, log::Level::kWarning);
    }
  }
}

// The SCIM error must survive both the conversion and a later wrap with more context, since
// callers get it back with AsScimError; a plain error yields an empty optional there.
TEST(ScimError, CarriedAsAnErrorValueThroughWrapping) {
  Error e = ToError(Uniqueness());
  EXPECT_EQ(e.Text(), Uniqueness().Text());
  EXPECT_EQ(AsScimError(Error::Wrap(e, "create user")), Uniqueness());
  EXPECT_FALSE(AsScimError(Error::New("pq: connection refused")).has_value());
}

}  // namespace
}  // namespace tavix::scim
