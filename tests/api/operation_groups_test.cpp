// The binding and answers of every operation group, case by case from one
// data file (operation_groups.cases), by curl against the echo program.
//
// A case is a block of "key: value" lines, blocks apart by blank lines, "#"
// starting a comment line:
//   case:    the case's name
//   request: method and path (with its query)
//   header:  one request header, as curl takes it (repeatable)
//   data:    the request body, sent as it is (blanks kept)
//   form:    one multipart field, as curl -F takes it (repeatable)
//   status:  the expected status
//   body:    the expected body, exactly
//   line:    the expected body, exactly, followed by a newline
//   has:     a text the body holds (repeatable)
//   type:    the expected "Content-Type" (default application/json; empty
//            when the answer has none)
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/echo_server.h"
#include "support/running_service.h"
#include "support/build_paths.h"

namespace tavix::api {
namespace TAVIX_TEST_UNIT {

struct Case {
  int line = 0;
  std::string name;
  std::string method;
  std::string path;
  std::vector<std::string> curl;
  int status = 0;
  std::optional<std::string> body;
  std::vector<std::string> has;
  std::string type = "application/json";
};

std::vector<Case> ReadCases(const std::string& file, std::string& error) {
  std::ifstream in(file);
  if (!in) {
    error = "cannot open " + file;
    return {};
  }
  std::vector<Case> cases;
  std::optional<Case> current;
  auto finish = [&] {
    if (current) cases.push_back(std::move(*current));
    current.reset();
  };
  std::string text;
  for (int n = 1; std::getline(in, text); ++n) {
    if (text.empty()) {
      finish();
      continue;
    }
    if (text[0] == '#') continue;
    auto colon = text.find(':');
    if (colon == std::string::npos) {
      error = file + ":" + std::to_string(n) + ": no key";
      return {};
    }
    std::string key = text.substr(0, colon);
    std::string value = text.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    if (!current) {
      current.emplace();
      current->line = n;
    }
    Case& c = *current;
    if (key == "case") {
      c.name = value;
    } else if (key == "request") {
      auto blank = value.find(' ');
      c.method = value.substr(0, blank);
      c.path = blank == std::string::npos ? "/" : value.substr(blank + 1);
    } else if (key == "header") {
      c.curl.insert(c.curl.end(), {"-H", value});
    } else if (key == "data") {
      c.curl.insert(c.curl.end(), {"--data-binary", value});
    } else if (key == "form") {
      c.curl.insert(c.curl.end(), {"-F", value});
    } else if (key == "status") {
      c.status = std::stoi(value);
    } else if (key == "body") {
      c.body = value;
    } else if (key == "line") {
      c.body = value + "\n";
    } else if (key == "has") {
      c.has.push_back(value);
    } else if (key == "type") {
      c.type = value;
    } else {
      error = file + ":" + std::to_string(n) + ": unknown key " + key;
      return {};
    }
  }
  finish();
  return cases;
}

TEST(OperationGroupsTest, CasesOfTheDataFile) {
  std::string error;
  auto cases =
      ReadCases(std::string(TAVIX_SOURCE_DIR) + "/tests/api/operation_groups.cases", error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_FALSE(cases.empty());
  EchoServer echo("groups");
  ASSERT_NE(echo.port(), 0) << echo.output();
  for (const auto& c : cases) {
    SCOPED_TRACE("line " + std::to_string(c.line) + ": " + c.name);
    ASSERT_FALSE(c.method.empty() || c.status == 0) << "a case needs a request and a status";
    std::vector<std::string> args = {"-X", c.method};
    args.insert(args.end(), c.curl.begin(), c.curl.end());
    auto a = tavix::testing::Curl(echo.Url(c.path), args);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.body) {
      EXPECT_EQ(a.body, *c.body);
    }
    for (const auto& part : c.has)
      EXPECT_NE(a.body.find(part), std::string::npos) << part << " in " << a.body;
    auto type = a.headers.find("content-type");
    EXPECT_EQ(type == a.headers.end() ? "" : type->second, c.type);
  }
}

}  // namespace
}  // namespace tavix::api
