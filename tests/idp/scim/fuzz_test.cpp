// Mutated filters through the parser and the translation, and random
// operation lists over random attribute maps: nothing may crash, leak or
// recurse without bound.
#include <gtest/gtest.h>

#include "idp/scim/filter.h"
#include "idp/scim/patch.h"
#include "support/fuzz_driver.h"

namespace tavix::scim {
namespace TAVIX_TEST_UNIT {

using models::Any;

// Feeds each input to both readers. Refusal is a normal outcome, so the result of the path parser
// is dropped; what is checked is that the calls return and that an accepted filter prints as
// something.
TEST(ScimFuzz, Filters) {
  ::tavix::testing::FuzzOptions options;
  options.budget = std::chrono::seconds(4);
  options.max_len = 8192;
  // Pieces of the filter grammar, so that mutations can form inputs which get past the first
  // token.
  options.dictionary = {" and ", " or ",        "not ",
                        "(",     ")",           "[",
                        "]",     " eq ",        " co ",
                        " pr",   "\"",          "\\\"",
                        "\\u00", "userName",    "externalId",
                        "id",    "displayName", "emails",
                        ".",     ":",           "urn:ietf:params:scim:schemas:core:2.0:User:"};
  ::tavix::testing::FuzzDriver driver(options);
  for (const char* seed :
       {R"(userName eq "v")", R"(externalId co "v")", R"(id sw "v")", "externalId pr",
        R"(userName eq "v" and not (externalId eq "w"))",
        R"(userName eq "v" or externalId eq "w" and id eq "x")", R"(emails[type eq "v"])",
        R"(name.givenName eq "v")", "userName eq 5", R"(("v"))", R"(members[value eq "u1"].x)"}) {
    driver.AddSeed(seed);
  }
  auto stats = driver.Run([](std::string_view input) {
    auto c = BuildFilterParams(std::string(input));
    // Success may still carry no condition, for example for blank input, so both levels are tested
    // before printing.
    if (c && *c) {
      auto printed = ToString(**c);
      ASSERT_FALSE(printed.text.empty());
    }
    (void)ParsePatchPath(input);
  });
  // Guards against a run that passes only because hardly any input was tried.
  EXPECT_GT(stats.runs, 100u);
  // Checked outside the driver because 100000 characters are far above max_len; without a bound a
  // recursive reader would exhaust the stack here.
  EXPECT_FALSE(BuildFilterParams(std::string(100000, '(')));
  EXPECT_FALSE(ParsePatchPath("a[" + std::string(100000, '(')));
}

// Reads a random JSON-ish value from the input bytes.
class Source {
 public:
  // Keeps a view and copies nothing, so the input must outlive the source.
  explicit Source(std::string_view in) : in_(in) {}
  // Past the end the answer is 0 and the position stays put. That makes every build end: Value
  // reads 0 as null, and a count of 0 adds no elements.
  uint8_t Byte() { return pos_ < in_.size() ? static_cast<uint8_t>(in_[pos_++]) : 0; }
  // The words mix attribute names used by users and groups with plain values, and include the
  // empty string, so empty keys and empty texts occur.
  std::string Text() {
    static const char* kWords[] = {"members", "value", "type", "name", "givenName", "emails",
                                   "active",  "work",  "a",    "b",    "True",      ""};
    return kWords[Byte() % 12];
  }
  // Below depth 4 the byte picks one of six kinds; from depth 4 on only the four scalar kinds
  // remain, which bounds the nesting. The bytes 3 and 7 give the string "work".
  Any Value(int depth) {
    switch (Byte() % (depth > 3 ? 4 : 6)) {
      case 0:
        return Any();
      case 1:
        return Any(Byte() % 2 == 0);
      case 2:
        return Any(Any::Number{std::to_string(Byte() % 3)});
      case 3:
        return Any(Text());
      case 4: {
        Any::Array a;
        for (int n = Byte() % 4; n > 0; --n) a.push_back(Value(depth + 1));
        return Any(std::move(a));
      }
      default: {
        Any::Object o;
        // The right side of an assignment is evaluated first, so the value's bytes come before the
        // key's: 5, 1, 3, 7, 0 gives an object with "members" set to "work". A repeated key
        // overwrites, so the object can hold fewer than the drawn count.
        for (int n = Byte() % 4; n > 0; --n) o[Text()] = Value(depth + 1);
        return Any(std::move(o));
      }
    }
  }
  // Valid paths stand next to ones the path parser refuses, such as a.b.c, and the same attribute
  // in other letter cases.
  std::string Path() {
    static const char* kPaths[] = {"members",
                                   "name.givenName",
                                   "name",
                                   "emails[type eq \"work\"].value",
                                   "emails[type eq \"work\"]",
                                   "members[value eq \"a\"]",
                                   "active",
                                   "x[y.z eq 1]",
                                   "",
                                   "a.b.c",
                                   "emails[value pr]",
                                   "displayName",
                                   "Members",
                                   "urn:ietf:params:scim:schemas:core:2.0:Group:members",
                                   "EMAILS[TYPE eq \"work\"]",
                                   "x[y eq 1.0]"};
    return kPaths[Byte() % 16];
  }
  bool More() const { return pos_ < in_.size(); }

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

// Reads one start value and then a list of operations from the same bytes, so an input decides
// both the map and what is done to it.
TEST(ScimFuzz, PatchOperations) {
  ::tavix::testing::FuzzOptions options;
  options.budget = std::chrono::seconds(4);
  options.max_len = 512;
  ::tavix::testing::FuzzDriver driver(options);
  for (const char* seed : {"\x05\x03\x02\x01\x00", "\x05\x05\x00\x04\x02\x05\x01\x03",
                           "members\x04\x03\x05\x01\x01value", "\x01\x02\x03\x04\x05\x06\x07"}) {
    driver.AddSeed(seed);
  }
  auto stats = driver.Run([](std::string_view input) {
    Source src(input);
    Any start = src.Value(0);
    // A start value that is no object becomes an empty map, so those inputs still exercise the
    // operations.
    AttributeMap map = start.IsObject() ? start.AsObject() : AttributeMap{};
    std::vector<Operation> ops;
    static const char* kOps[] = {"add", "remove", "replace", "Replace", "copy"};
    // At most six operations, and fewer when the bytes run out; an operation cut short is
    // completed from the zeros that Byte answers.
    for (int i = 0; i < 6 && src.More(); ++i) {
      Operation op;
      // Holds one name in another letter case and "copy", which is none of the PATCH operations.
      op.Op = kOps[src.Byte() % 5];
      op.Path = src.Path();
      op.Value = src.Value(1);
      ops.push_back(std::move(op));
    }
    auto fault = AttributeApplyOperations(map, ops);
    if (fault) {
      // Whatever the bytes say, a refused list is the client's mistake and not a server failure.
      ASSERT_EQ(fault->status, 400);
    }
  });
  EXPECT_GT(stats.runs, 100u);
}

// Request bodies as read: mutated JSON texts, deep ones among them, through
// the reader every SCIM body passes.
TEST(ScimFuzz, JsonValues) {
  ::tavix::testing::FuzzOptions options;
  options.budget = std::chrono::seconds(3);
  options.max_len = 1 << 16;
  // The last two entries add seventy opening brackets or braces at once, so deep nesting comes up
  // without seventy separate mutations.
  options.dictionary = {"[",
                        "]",
                        "{",
                        "}",
                        "\"a\":",
                        ",",
                        "1.0e5",
                        "-0",
                        "\"\\u0000\"",
                        "true",
                        "null",
                        std::string(70, '['),
                        std::string(70, '{')};
  ::tavix::testing::FuzzDriver driver(options);
  for (const char* seed :
       {R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:PatchOp"],"Operations":[)"
        R"({"op":"replace","path":"members","value":[{"value":"a"}]}]})",
        R"([[[[[[[[[[1]]]]]]]]]])", R"({"a":{"b":{"c":[1,2,{"d":null}]}}})"}) {
    driver.AddSeed(seed);
  }
  auto stats = driver.Run([](std::string_view input) {
    auto v = Any::Parse(input, models::NumberMode::kExact);
    if (!v) return;
    Any copy = *v;
    // A copy must equal its source for every value the parser accepts, whatever its nesting or
    // number form.
    ASSERT_EQ(copy, *v);
    (void)v->WithFloatNumbers();
  });
  EXPECT_GT(stats.runs, 100u);
}

}  // namespace
}  // namespace tavix::scim
