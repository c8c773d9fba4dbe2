// PATCH operations applied to user and group attribute maps: the three
// operation kinds, member removal, filtered paths, the "active" coercion, the
// flavours of the common provisioning client, and the shapes that fail.
#include "idp/scim/patch.h"

#include <gtest/gtest.h>

#include "json.h"

namespace tavix::scim {
namespace TAVIX_TEST_UNIT {

using models::Any;
using testing::Json;

// One PATCH operation in table form. Apply hands op and path over exactly as written, so rows can
// use "Remove", "REPLACE" or even "copy" to pin how the operation name is read.
struct Op {
  // Because value is JSON text, a text value carries its own quotes: R"("X")" is the text X. An
  // empty string leaves the operation without a value, while R"("")" gives it an empty text. The
  // rows "remove without value" and "remove empty text" differ only in this, and the first fails
  // while the second leaves the group as it was.
  std::string op, path, value;  // value as JSON; empty: absent
};

struct Case {
  std::string name;
  std::string map;
  // Run in order against one map, so a later operation sees what earlier ones left. In "filter
  // compares numbers by value" the second filter already meets the text "y" in the list.
  std::vector<Op> ops;
  // Valid JSON can't begin with "!" or "?", so the marks can't be confused with an expected map. A
  // bare "!" accepts any detail.
  std::string want;  // the map afterwards, "!" and the error detail, or "?" and the SCIM type
};

constexpr std::string_view kGroup =
    R"({"displayName":"G","members":[{"type":"User","value":"a"},{"type":"User","value":"b"},)"
    R"({"type":"User","value":"c"}]})";
// The user rows build their expected maps by searching this text, so its exact spelling and
// spacing matter. "w1", "h1" and "true" each occur once; a second "true" placed earlier would make
// the "active" rows edit the wrong spot.
constexpr std::string_view kUser =
    R"({"userName":"u","active":true,"name":{"givenName":"A","familyName":"B"},)"
    R"("emails":[{"type":"work","value":"w1"},{"type":"home","value":"h1"}]})";

// Runs one row: builds the operations, applies them as a single list, then checks either the fault
// or the changed map. A failed ASSERT returns from this function only, so the calling loop still
// goes on to the next row.
void Apply(const Case& c) {
  // All rows fail at the same source lines, so the row's name has to be attached to the failure
  // message.
  SCOPED_TRACE(c.name);
  // Held as a local value, because the parsed Any is a temporary that ends with this statement and
  // the operations change the map in place.
  auto map = Json(c.map).AsObject();
  std::vector<Operation> ops;
  for (const auto& o : c.ops) {
    Operation op;
    op.Op = o.op;
    op.Path = o.path;
    // The value stays unset for an empty text, which keeps "absent" distinct from null and from an
    // empty text.
    if (!o.value.empty()) op.Value = Json(o.value);
    ops.push_back(std::move(op));
  }
  auto fault = AttributeApplyOperations(map, ops);
  // For "?noTarget" the fault's type must be noTarget; the detail is only printed to help on a
  // mismatch. Both failure branches return before the map is compared, so a failing row says
  // nothing about the state the map is left in.
  if (c.want.starts_with("?")) {
    // ASSERT rather than EXPECT, since the next lines dereference the fault.
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->status, 400);
    EXPECT_EQ(fault->scimType, c.want.substr(1)) << fault->detail;
    return;
  }
  if (c.want.starts_with("!")) {
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->status, 400);
    // "!" rows also require that no SCIM type is set, so a failure that carries a type needs a "?"
    // row.
    EXPECT_EQ(fault->scimType, "");
    if (c.want.size() > 1) {
      EXPECT_EQ(fault->detail, c.want.substr(1));
    }
    return;
  }
  // The streamed detail is evaluated only when the assertion fails, that is, when there is a fault
  // to read it from.
  ASSERT_FALSE(fault) << fault->detail;
  // Compared as parsed values, so spacing in the expected text doesn't matter.
  EXPECT_EQ(Any(map), Json(c.want));
}

// Members follow rules of their own here: "replace" appends just as "add" does, so a, b, c plus d
// gives four members. Removal matches on each entry's value and also drops malformed entries: from
// a, "x", a numeric value and b, removing a leaves only b.
TEST(ScimPatch, GroupMembers) {
  const std::string g(kGroup);
  // Rows that append cut off the final "]" with substr and add R"(,{"value":"d"}]})", which closes
  // both the list and the surrounding object.
  const std::string members_abc =
      R"([{"type":"User","value":"a"},{"type":"User","value":"b"},{"type":"User","value":"c"}])";
  const std::vector<Case> cases = {
      {"remove listed",
       g,
       {{"remove", "members", R"([{"value":"a"},{"value":"c"}])"}},
       R"({"displayName":"G","members":[{"type":"User","value":"b"}]})"},
      {"remove none", g, {{"remove", "members", "[]"}}, g},
      {"remove texts", g, {{"remove", "members", R"(["a"])"}}, g},
      {"remove without value",
       g,
       {{"remove", "members", ""}},
       "!invalid operation: value should be a list of members"},
      {"remove empty text", g, {{"remove", "members", R"("")"}}, g},
      {"remove object without value",
       g,
       {{"remove", "members", R"([{"display":"a"}])"}},
       "!invalid operation: each member must have a value field"},
      {"remove from absent",
       R"({"displayName":"G"})",
       {{"remove", "members", R"([{"value":"a"}])"}},
       "!invalid resource: members attribute is not a list"},
      {"remove drops malformed entries",
       R"({"members":[{"value":"a"},"x",{"value":1},{"value":"b"}]})",
       {{"Remove", "members", R"([{"value":"a"}])"}},
       R"({"members":[{"value":"b"}]})"},
      {"remove by filter",
       g,
       {{"remove", R"(members[value eq "b"])", ""}},
       R"({"displayName":"G","members":[{"type":"User","value":"a"},{"type":"User","value":"c"}]})"},
      {"remove without path",
       g,
       {{"remove", "", R"([{"value":"a"}])"}},
       "!invalid parameter: path is not present"},
      {"add appends",
       g,
       {{"add", "members", R"([{"value":"d"}])"}},
       R"({"displayName":"G","members":)" + members_abc.substr(0, members_abc.size() - 1) +
           R"(,{"value":"d"}]})"},
      {"replace appends",
       g,
       {{"REPLACE", "members", R"([{"value":"d"}])"}},
       R"({"displayName":"G","members":)" + members_abc.substr(0, members_abc.size() - 1) +
           R"(,{"value":"d"}]})"},
      {"add without path",
       g,
       {{"add", "", R"({"members":[{"value":"d"}],"displayName":"X"})"}},
       R"({"displayName":"X","members":)" + members_abc.substr(0, members_abc.size() - 1) +
           R"(,{"value":"d"}]})"},
      {"add member object without path",
       g,
       {{"copy", "", R"({"members":{"value":"d"}})"}},
       R"({"displayName":"G","members":)" + members_abc.substr(0, members_abc.size() - 1) +
           R"(,{"value":"d"}]})"},
      {"add text without path",
       g,
       {{"add", "", R"("X")"}},
       "!invalid parameter: path is not present"},
      {"replace text without path",
       g,
       {{"replace", "", R"("X")"}},
       "!invalid parameter: path is not present"},
      {"replace displayName",
       g,
       {{"replace", "displayName", R"("New")"}},
       R"({"displayName":"New","members":)" + members_abc + "}"},
      {"remove externalId",
       R"({"displayName":"G"})",
       {{"remove", "externalId", ""}},
       R"({"displayName":"G","externalId":null})"},
      // Attribute names in any case, with or without the core schema's URN.
      {"remove Members",
       g,
       {{"remove", "Members", R"([{"value":"a"},{"value":"c"}])"}},
       R"({"displayName":"G","members":[{"type":"User","value":"b"}]})"},
      {"remove members by URN",
       g,
       {{"remove", "urn:ietf:params:scim:schemas:core:2.0:Group:members",
         R"([{"value":"a"},{"Value":"c"}])"}},
       R"({"displayName":"G","members":[{"type":"User","value":"b"}]})"},
      {"replace DISPLAYNAME",
       g,
       {{"replace", "DISPLAYNAME", R"("New")"}},
       R"({"displayName":"New","members":)" + members_abc + "}"},
      {"path-less add in another case",
       g,
       {{"add", "", R"({"Members":[{"value":"d"}],"DisplayName":"X"})"}},
       R"({"displayName":"X","members":)" + members_abc.substr(0, members_abc.size() - 1) +
           R"(,{"value":"d"}]})"},
      {"empty schema prefix", g, {{"replace", ":displayName", R"("X")"}}, "!"},
      {"unparsable path stops the list",
       g,
       {{"replace", "a.b.c", R"("x")"}, {"replace", "displayName", R"("X")"}},
       "!"},
  };
  // Each row parses its own map, so no row depends on another or on their order.
  for (const auto& c : cases) Apply(c);
}

// Several rows pin differences that are easy to lose. Replacing name with {"givenName":"C"} keeps
// familyName, while a path-less add drops it. A filtered remove takes the element out, while a
// plain remove leaves null. A list value goes in once, at the first match: a, b, a with c, d for
// the a's becomes c, d, b.
TEST(ScimPatch, UserAttributes) {
  const std::string u(kUser);
  // Returns a copy of the user text with the first occurrence of one piece swapped for another; u
  // itself stays unchanged, so rows can share it.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = u;
    // The piece must occur in the text: otherwise find gives npos and replace throws
    // std::out_of_range, ending the test instead of leaving a wrong expectation.
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // "names in any case" makes a second edit at an offset found in u. That offset still fits the
  // edited text only because "A" and "C" have the same length; a longer name would shift it.
  const std::vector<Case> cases = {
      {"sub-attribute",
       u,
       {{"replace", "name.givenName", R"("C")"}},
       with(R"("givenName":"A")", R"("givenName":"C")")},
      {"object merged",
       u,
       {{"replace", "name", R"({"givenName":"C"})"}},
       with(R"("givenName":"A")", R"("givenName":"C")")},
      {"path-less replace merges",
       u,
       {{"replace", "", R"({"name":{"givenName":"C"}})"}},
       with(R"("givenName":"A")", R"("givenName":"C")")},
      {"path-less add replaces",
       u,
       {{"add", "", R"({"name":{"givenName":"C"}})"}},
       with(R"({"givenName":"A","familyName":"B"})", R"({"givenName":"C"})")},
      {"object set to text",
       u,
       {{"replace", "name", R"("x")"}},
       with(R"({"givenName":"A","familyName":"B"})", R"("x")")},
      {"filtered sub-attribute",
       u,
       {{"replace", R"(emails[type eq "work"].value)", R"("w2")"}},
       with("w1", "w2")},
      {"filtered remove takes the element out",
       u,
       {{"remove", R"(emails[type eq "home"])", ""}},
       with(R"(,{"type":"home","value":"h1"})", "")},
      {"list remove empties the list",
       u,
       {{"remove", "emails", ""}},
       with(R"([{"type":"work","value":"w1"},{"type":"home","value":"h1"}])", "null")},
      {"non-eq filter selects what it says",
       u,
       {{"replace", R"(emails[type ne "work"].value)", R"("z")"}},
       with("h1", "z")},
      {"filter compares types",
       R"({"x":[{"n":1},{"n":"1"}]})",
       {{"replace", "x[n eq 1]", R"("y")"}},
       R"({"x":["y",{"n":"1"}]})"},
      {"filter compares numbers by value",
       R"({"x":[{"n":1},{"n":2},{"n":10}]})",
       {{"replace", "x[n eq 1.0]", R"("y")"},
        {"replace", "x[n eq 2e0]", R"("z")"},
        {"replace", "x[n eq 1e1]", R"("w")"}},
       R"({"x":["y","z","w"]})"},
      {"list value replaces the matched elements once",
       R"({"x":[{"t":"a"},{"t":"b"},{"t":"a"}]})",
       {{"replace", R"(x[t eq "a"])", R"([{"t":"c"},{"t":"d"}])"}},
       R"({"x":[{"t":"c"},{"t":"d"},{"t":"b"}]})"},
      {"list value for a filtered email",
       u,
       {{"replace", R"(emails[type eq "work"])", R"([{"type":"work","value":"w2"}])"}},
       with("w1", "w2")},
      {"list value with no match is no target",
       u,
       {{"replace", R"(emails[type eq "other"])", R"([{"type":"other","value":"o"}])"}},
       "?noTarget"},
      {"names in any case",
       u,
       {{"replace", "Name.GivenName", R"("C")"},
        {"replace", R"(EMAILS[TYPE eq "work"].Value)", R"("w2")"}},
       with(R"("givenName":"A")", R"("givenName":"C")").replace(u.find("w1"), 2, "w2")},
      {"filter with sub-attribute",
       R"({"x":{"z":[{"y":1},{"y":2}]}})",
       {{"replace", "x[y.z eq 1]", R"("k")"}},
       R"({"x":"k"})"},
      {"created from a filtered path",
       R"({"userName":"u"})",
       {{"add", R"(emails[type eq "work"].value)", R"("w1")"}},
       R"({"userName":"u","emails":[{"type":"work","value":"w1"}]})"},
      {"created sub-attribute",
       R"({"userName":"u"})",
       {{"add", "name.givenName", R"("A")"}},
       R"({"userName":"u","name":{"givenName":"A"}})"},
      {"null parent made an object",
       R"({"name":null})",
       {{"add", "name.givenName", R"("A")"}},
       R"({"name":{"givenName":"A"}})"},
      {"remove creates null", R"({})", {{"remove", "nickName", ""}}, R"({"nickName":null})"},
      {"urn prefix ignored",
       u,
       {{"replace", "urn:ietf:params:scim:schemas:core:2.0:User:userName", R"("v")"}},
       with(R"("userName":"u")", R"("userName":"v")")},
      // The "active" coercion.
      {"active True", u, {{"replace", "active", R"("True")"}}, u},
      {"active yes", u, {{"replace", "active", R"("yes")"}}, "?invalidValue"},
      {"active 0", u, {{"replace", "active", "0"}}, with("true", "false")},
      {"active 2", with("true", "false"), {{"replace", "active", "2"}}, u},
      // The common provisioning client's flavours.
      {"client active False with path",
       u,
       {{"Replace", "active", R"("False")"}},
       with("true", "false")},
      {"client active false path-less",
       u,
       {{"Replace", "", R"({"active":false})"}},
       with("true", "false")},
      {"client givenName",
       u,
       {{"Replace", "name.givenName", R"("C")"}},
       with(R"("givenName":"A")", R"("givenName":"C")")},
      {"client email",
       u,
       {{"Replace", R"(emails[type eq "work"].value)", R"("w2")"}},
       with("w1", "w2")},
      // Shapes that fail with an error of our own.
      {"sub-attribute of text", R"({"name":"x"})", {{"replace", "name.givenName", R"("A")"}}, "!"},
      {"merge into a text",
       R"({"name":{"givenName":"x"}})",
       {{"replace", "name.givenName", R"({"a":1})"}},
       "!"},
      {"path-less merge into absent",
       R"({})",
       {{"replace", "", R"({"name":{"givenName":"C"}})"}},
       "!"},
      {"filter list absent", R"({"x":{}})", {{"replace", "x[y.z eq 1]", R"("k")"}}, "!"},
      {"filter list of texts", R"({"x":{"z":["a"]}})", {{"replace", "x[y.z eq 1]", R"("k")"}}, "!"},
  };
  // The whole table, with every call to the text-editing helper, is built before the first row
  // runs.
  for (const auto& c : cases) Apply(c);
}

}  // namespace
}  // namespace tavix::scim
