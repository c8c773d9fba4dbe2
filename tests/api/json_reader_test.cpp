// The JSON body reader against the memory budget every request body shares:
// what a body reserves before it is read covers what its decoding holds.
#include "api/json_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "api/request_body.h"

namespace tavix::api {
namespace TAVIX_TEST_UNIT {

// A JSON object with one text of `size` bytes, the shape of a big setup body.
std::string BigObject(size_t size) {
  return R"({"ldap_impl":"ldap","bind_dn":")" + std::string(size, 'd') + R"("})";
}

// A body that arrives from a source, as the HTTP front hands it over; `pulls`
// counts the source's reads.
struct ArrivingBody {
  ArrivingBody(std::string text, uint64_t budget)
      : text(std::move(text)), ledger(std::make_shared<BodyLedger>(budget, budget)) {
    body = RequestBody(
        [this](char* buf, size_t n) -> Result<size_t> {
          ++pulls;
          size_t got = std::min(n, this->text.size() - pos);
          std::memcpy(buf, this->text.data() + pos, got);
          pos += got;
          return got;
        },
        ledger, 0);
    body.declared_length = this->text.size();
  }
  std::string text;
  size_t pos = 0;
  int pulls = 0;
  std::shared_ptr<BodyLedger> ledger;
  RequestBody body;
};

TEST(JsonBodyBudget, ABodyDecodesWithinWhatItReserved) {
  // The budget is the reservation of one such body: decoding it alone must
  // fit, whatever spare room its texts grew with.
  const std::string text = BigObject((8u << 20) - 64);
  const uint64_t budget = 2 * text.size() + (1u << 20);
  {
    ArrivingBody first(text, budget);
    auto v = ReadJsonBody(first.body);
    ASSERT_TRUE(v) << v.error().Text();
    ASSERT_TRUE(v->IsObject());
    EXPECT_EQ(first.ledger->refused_status(), 0);
    EXPECT_LE(BodyLedger::MemoryInUse(), budget);

    // While the first holds its tree, a second such body is refused before
    // a byte of it is read.
    ArrivingBody second(text, budget);
    auto refused = ReadJsonBody(second.body);
    ASSERT_FALSE(refused);
    EXPECT_EQ(second.ledger->refused_status(), 503);
    EXPECT_EQ(second.ledger->refused_message(), kBodiesBusy);
    EXPECT_EQ(second.pulls, 0);
  }
  // Both gave their share back: the next one decodes.
  EXPECT_EQ(BodyLedger::MemoryInUse(), 0u);
  ArrivingBody third(text, budget);
  auto v = ReadJsonBody(third.body);
  EXPECT_TRUE(v) << v.error().Text();
}

}  // namespace
}  // namespace tavix::api
