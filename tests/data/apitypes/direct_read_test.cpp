// Records read straight from the parser must be the records, and the errors,
// of the reading through the tree of Any values, whatever the input.
#include "data/apitypes/direct_read.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/apitypes/schema.h"

namespace tavix::models::testing {
namespace TAVIX_TEST_UNIT {

// A small record that Person holds both as a single optional value and as list elements, so nested
// reading is covered in both places.
struct Inner {
  std::string Name;
  // A Ref can be empty, which keeps a missing or null flag apart from one that is false.
  Ref<bool> On;

  bool operator==(const Inner&) const = default;
  TAVIX_API_RECORD(Inner, TAVIX_FIELD(Name, "name"), TAVIX_FIELD(On, "on"));
};
inline TAVIX_API_SCHEMA(Inner);

// The fields mix the shapes that the direct reader has to handle: text, integers of two widths,
// optional values, lists and nested records.
struct Person {
  std::string Id;
  int64_t Count = 0;
  int32_t Port = 0;
  Ref<bool> Flag;
  Ref<std::string> Note;
  List<std::string> Tags;
  Ref<Inner> Extra;
  std::vector<Inner> Parts;
  // Having this field in the schema does not rule out direct reading. Only an input that names
  // "score" has to go through the tree.
  double Score = 0;  // not read directly

  bool operator==(const Person&) const = default;
  TAVIX_API_RECORD(Person, TAVIX_FIELD(Id, "id"), TAVIX_FIELD(Count, "count"),
                   TAVIX_FIELD(Port, "port"), TAVIX_FIELD(Flag, "flag"), TAVIX_FIELD(Note, "note"),
                   TAVIX_FIELD(Tags, "tags"), TAVIX_FIELD(Extra, "extra"),
                   TAVIX_FIELD(Parts, "parts"), TAVIX_FIELD(Score, "score"));
};
inline TAVIX_API_SCHEMA(Person);

struct PageBase {
  int64_t Page = 0;
  int64_t Total = 0;

  bool operator==(const PageBase&) const = default;
  TAVIX_API_RECORD(PageBase, TAVIX_FIELD(Page, "page"), TAVIX_FIELD(Total, "total"));
};
inline TAVIX_API_SCHEMA(PageBase);

// The keys of the base and "items" stand side by side in one JSON object, so the direct reader has
// to find the fields of both parts.
struct People : PageBase {
  List<Person> Items;

  bool operator==(const People&) const = default;
  TAVIX_API_COMPOSED(People, PageBase, TAVIX_FIELD(Items, "items"));
};
inline TAVIX_API_SCHEMA(People);

// The generic reading, the oracle.
template <typename T>
Result<T> ReadThroughTree(std::string_view json) {
  auto parsed = Any::Parse(json, NumberMode::kExact);
  // Syntax errors and errors of the field reading leave by the same route, so the caller can
  // compare either kind by its text.
  if (!parsed) return Fail(parsed.error());
  T value{};
  if (auto s = codec::Read(*parsed, value, ReadContext{}); !s) return Fail(s.error());
  return value;
}

// Both readings must agree on success first. After that the values are compared, or the error
// texts when both have failed.
template <typename T>
void ExpectSameAsTree(std::string_view json) {
  SCOPED_TRACE(json);
  auto want = ReadThroughTree<T>(json);
  auto got = DecodeValue<T>(json);
  // When the two disagree exactly one of them holds an error, and the message picks that one. The
  // assertion also guards the dereferences below.
  ASSERT_EQ(got.has_value(), want.has_value()) << (want ? got.error().Text() : want.error().Text());
  if (want) {
    EXPECT_TRUE(*got == *want);
  } else {
    EXPECT_EQ(got.error().Text(), want.error().Text());
  }
}

// False says only that the direct path did not take the input, not that the input is bad. The
// record is thrown away, so whatever was filled in before the reader gave up does not matter.
bool ReadsDirectly(std::string_view json) {
  Person p;
  return DirectReadRecord(Person::GetSchema(), &p, json);
}

struct Case {
  std::string_view json;
  bool direct;  // read straight from the parser, not through the tree
};

// Limits come in pairs: a port of -2147483648 is read directly, -2147483649 is not. A repeated
// unknown key is harmless, while a repeated known key is left to the tree.
const Case kPersonCases[] = {
    {R"({"id":"u1","count":-5,"port":389,"flag":false,"note":"n","tags":["a",null,"b"],)"
     R"("extra":{"name":"x","on":true},"parts":[{"name":"p"},null,{}]})",
     true},
    {R"({"id":null,"count":null,"flag":null,"note":null,"tags":null,"extra":null,"parts":null})",
     true},
    {R"({"tags":[],"parts":[],"count":9223372036854775807,"port":-2147483648})", true},
    {R"({"other":{"a":[1,{"b":[]}],"c":"d"},"more":[[],{}],"x":1.5,"y":true,"id":"z"})", true},
    {R"({"x":1,"x":2})", true},
    {"{}", true},
    {R"(  {"id":"u"}  )", true},
    // What the tree reads some other way, or refuses.
    {R"({"id":"a","id":"b"})", false},
    {R"({"id":"a","id":null})", false},
    {R"({"ID":"upper"})", false},
    {R"({"Id":"x","id":"y"})", false},
    {R"({"count":"1"})", false},
    {R"({"count":1.0})", false},
    {R"({"count":1e3})", false},
    {R"({"count":9223372036854775808})", false},
    {R"({"count":-9223372036854775809})", false},
    {R"({"port":2147483648})", false},
    {R"({"port":-2147483649})", false},
    {R"({"id":true})", false},
    {R"({"id":5})", false},
    {R"({"id":{}})", false},
    {R"({"id":[]})", false},
    {R"({"flag":1})", false},
    {R"({"tags":"a"})", false},
    {R"({"tags":[1]})", false},
    {R"({"tags":[["a"]]})", false},
    {R"({"extra":"x"})", false},
    {R"({"extra":[]})", false},
    {R"({"parts":[1]})", false},
    {R"({"parts":{}})", false},
    {R"({"parts":[[]]})", false},
    {R"({"score":0.5})", false},
    {R"({"id":"u")", false},
    {R"({"id":"u"} x)", false},
    {R"({"id":"u"}{})", false},
    {"", false},
    {"null", false},
    {"[]", false},
    {R"("text")", false},
    {"7", false},
};

// Equal results alone would not show which path was used, since a decoder that went through the
// tree for every input would pass too. The second check pins the path.
TEST(DirectReadTest, RecordsAndErrorsAreTheTreeReadings) {
  for (const auto& c : kPersonCases) {
    ExpectSameAsTree<Person>(c.json);
    EXPECT_EQ(ReadsDirectly(c.json), c.direct) << c.json;
  }
}

// The key is unknown to Person and the brackets balance, so depth is the only thing that varies.
// Below and above the bound, the outcome and the error text must match the tree's.
TEST(DirectReadTest, DeepUnknownValuesStopAtTheNestingBound) {
  for (int depth : {10, 500, 2000}) {
    std::string json =
        R"({"id":"u","deep":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    ExpectSameAsTree<Person>(json);
  }
}

TEST(DirectReadTest, ComposedRecordsAndListsOfRecords) {
  const std::string_view pages[] = {
      R"({"page":2,"total":3,"items":[{"id":"a","count":1},null,{"id":"b","tags":["t"]}]})",
      R"({"items":[],"page":1})",
      R"({"page":"2","items":[]})",
      R"({"Page":2})",
      R"({"page":1,"page":2})",
      R"({"items":[{"id":"a","ID":"b"}]})",
      R"({"items":[{"count":"x"}]})",
  };
  for (auto json : pages) ExpectSameAsTree<People>(json);
  People p;
  // Comparing results does not prove that a composed record is read directly, so the well-formed
  // first page is checked for that separately.
  EXPECT_TRUE(DirectReadRecord(People::GetSchema(), &p, pages[0]));

  const std::string_view lists[] = {
      R"([{"id":"a"},null,{"id":"b","parts":[{"name":"n","on":false}]}])",
      "[]",
      R"([{"id":1}])",
      R"([1])",
      R"([[]])",
      R"({"id":"a"})",
      "null",
      R"([{"id":"a"})",
  };
  // Here the outermost value is an array. The inputs include null elements, elements of the wrong
  // kind and a list that breaks off before its closing bracket.
  for (auto json : lists) ExpectSameAsTree<std::vector<Person>>(json);
}

// Only success and the value are compared for DecodeJSON. Its error texts are left free to differ
// from those of the tree reading.
TEST(DirectReadTest, DecodeJsonReadsTheSame) {
  for (const auto& c : kPersonCases) {
    SCOPED_TRACE(c.json);
    auto want = ReadThroughTree<Person>(c.json);
    auto got = DecodeJSON<Person>(c.json);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) EXPECT_TRUE(*got == *want);
  }
}

}  // namespace
}  // namespace tavix::models::testing
