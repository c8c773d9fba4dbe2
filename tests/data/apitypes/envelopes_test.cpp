/*
 * Checks the envelopes that wrap an answer, first bare, then with a payload, and then the health
 * record that can serve as one. DataBody derives from an envelope and adds the data key after the
 * envelope's keys. Validation runs separately from encoding and reports nested faults as nested
 * composite errors.
 */
#include "data/apitypes/envelopes.h"

#include <gtest/gtest.h>

namespace tavix::models {
namespace TAVIX_TEST_UNIT {

TEST(EnvelopesTest, EveryKeyIsWritten) {
  EXPECT_EQ(*EncodeJSON(StandardAPIResponse{}), R"({"code":0,"codeS":"","msg":""})");
  EXPECT_EQ(*EncodeJSON(SuccessResponse()), R"({"code":1,"codeS":"CODE_SUCCESS","msg":""})");
  // The arguments are the page size, the page number and the total, in the order in which they are
  // written.
  EXPECT_EQ(*EncodeJSON(SuccessPageResponse(10, 2, 31)),
            R"({"code":1,"codeS":"CODE_SUCCESS","msg":"","num":10,"page":2,"total":31})");
}

TEST(EnvelopesTest, DataFollowsTheEnvelopeAndIsNullWithoutPayload) {
  DataBody<StandardAPIResponse, Ref<ActuatorHealthDirectory>> body;
  // Only the envelope part is replaced. Data stays empty, and its key is still written, as null.
  static_cast<StandardAPIResponse&>(body) = SuccessResponse();
  EXPECT_EQ(*EncodeJSON(body), R"({"code":1,"codeS":"CODE_SUCCESS","msg":"","data":null})");
  body.Data = ActuatorHealthDirectory{"ad", "ACTIVATED", "AD"};
  EXPECT_EQ(
      *EncodeJSON(body),
      R"({"code":1,"codeS":"CODE_SUCCESS","msg":"","data":{"name":"ad","status":"ACTIVATED","type":"AD"}})");

  DataBody<StandardPageAPIResponse, List<Ref<ActuatorHealthDirectory>>> page;
  static_cast<StandardPageAPIResponse&>(page) = SuccessPageResponse(10, 1, 0);
  EXPECT_EQ(
      *EncodeJSON(page),
      R"({"code":1,"codeS":"CODE_SUCCESS","msg":"","num":10,"page":1,"total":0,"data":null})");
  // The body leaves out several envelope keys, which is no error. The null element counts towards
  // the size of the list.
  auto back = DecodeJSON<decltype(page)>(R"({"code":1,"total":3,"data":[{"name":"x"},null]})");
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->Total, 3);
  ASSERT_EQ(back->Data->size(), 2u);
  EXPECT_EQ((*back->Data)[0]->Name, "x");
}

TEST(EnvelopesTest, ReadingTheEnvelope) {
  // Keys match whatever their case, and a bare envelope passes over data and other keys it does
  // not have.
  auto upper = DecodeJSON<StandardAPIResponse>(R"({"CODE":5,"data":{"x":1},"extra":true})");
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(upper->Code, 5);
  EXPECT_FALSE(DecodeJSON<StandardAPIResponse>(R"({"code":"1"})").has_value());
  EXPECT_FALSE(DecodeJSON<StandardAPIResponse>(R"({"code":1.5})").has_value());
}

TEST(ActuatorHealthTest, FormAndNestedValidation) {
  EXPECT_EQ(*EncodeJSON(ActuatorHealth{}), R"({"directory":null,"last_import":null})");
  ActuatorHealth h;
  h.Directory = ActuatorHealthDirectory{"", "unregistered", ""};
  h.LastImport = ImportResult{};
  h.LastImport->Success = 3;
  EXPECT_EQ(*EncodeJSON(h),
            R"({"directory":{"name":"","status":"unregistered","type":""},)"
            R"("last_import":{"create_failed":0,"created_at":"0001-01-01T00:00:00.000Z",)"
            R"("failed":0,"ignore_users":0,"merge_users":0,"new_users":0,"success":3,)"
            R"("task_id":"","update_users":0}})");
  // The unset creation time, written as year 1, is still valid.
  EXPECT_TRUE(h.Validate().has_value());
  // This is the first second of year 10000. Its year needs five digits, which the RFC 3339 check
  // refuses.
  h.LastImport->CreatedAt = DateTime::FromUnix(253402300800);
  auto s = h.Validate();
  ASSERT_FALSE(s.has_value());
  // One composite is for the outer record and one for the nested import result; the single fault
  // lies inside both, and its name carries the whole path.
  auto list = s.error().Find<CompositeValidationError>();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->members().size(), 1u);
  auto inner = list->members()[0].Find<CompositeValidationError>();
  ASSERT_TRUE(inner);
  auto v = inner->members()[0].Find<ValidationError>();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->code(), 601);
  EXPECT_EQ(v->name(), "last_import.created_at");
}

}  // namespace
}  // namespace tavix::models
