// Mutated multipart bodies and query strings through the form reader and the
// query binder: nothing may crash, leak or read out of bounds.
#include <gtest/gtest.h>

#include "api/api.h"
#include "api/form.h"
#include "support/fuzz_driver.h"
#include "support/temp_dir.h"

namespace tavix::api {
namespace TAVIX_TEST_UNIT {

TEST(FormFuzz, MultipartReader) {
  tavix::testing::TempDir tmp("mpfuzz");
  ::tavix::testing::FuzzOptions options;
  options.budget = std::chrono::seconds(5);
  // The delimiters here and in the seeds must match the boundary "zz" passed to ParseMultipart
  // below, or inputs would hardly get past the search for the first part.
  options.dictionary = {"--zz", "\r\n", "\r\n\r\n", "--zz--", "Content-Disposition: form-data; name=\"a\"",
                        "; filename=\"f\"", "Content-Type: text/plain", "\"", ";"};
  ::tavix::testing::FuzzDriver driver(options);
  driver.AddSeed("--zz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n--zz--\r\n");
  // A file part, then a field with an empty value; the closing delimiter has no CRLF after it.
  driver.AddSeed(
      "--zz\r\nContent-Disposition: form-data; name=\"cert\"; filename=\"c.pem\"\r\nContent-Type: "
      "application/octet-stream\r\n\r\n-----BEGIN-----\r\n--zz\r\nContent-Disposition: form-data; "
      "name=\"b\"\r\n\r\n\r\n--zz--");
  // Text before the first delimiter, then a part with neither headers nor content.
  driver.AddSeed("preamble\r\n--zz\r\n\r\n\r\n--zz--");
  auto stats = driver.Run([&](std::string_view input) {
    RequestBody body{std::string(input)};
    // A small memory allowance sends larger parts to temporary files.
    auto form = ParseMultipart(body, "multipart/form-data; boundary=zz", 64, tmp.path().string());
    // A refused input is a valid outcome; only an accepted form must have data behind each file. A
    // failed ASSERT leaves the lambda, not the test.
    if (form) {
      for (const auto& f : form->files) ASSERT_TRUE(f.data != nullptr);
    }
  });
  // Keeps the test from passing when hardly any input was tried.
  EXPECT_GT(stats.runs, 100u);
}

TEST(FormFuzz, QueryBinder) {
  auto description = LoadDescription();
  ASSERT_TRUE(description.has_value());
  auto api = NewTavixDirectoryAPI(std::move(*description));
  Handler h = api->Serve();
  ::tavix::testing::FuzzOptions options;
  options.budget = std::chrono::seconds(5);
  // The two long numbers are one past the largest signed 64-bit and 32-bit values; "%" and "%zz"
  // are broken escapes.
  options.dictionary = {"page_num=", "page_size=", "&", "%", "%2B", "+", "-", "9223372036854775808", "count=",
                        "startIndex=", "unmask=", "query=", "=", "%zz", "2147483648"};
  ::tavix::testing::FuzzDriver driver(options);
  driver.AddSeed("page_num=1&page_size=10&query=a%20b");
  driver.AddSeed("count=10&startIndex=-1&filter=userName%20eq%20%22a%22");
  // Decoded, page_num is "+5" and then empty: a repeated key with differing values.
  driver.AddSeed("unmask=YES&page_num=%2B5&page_num=&page_size=abc");
  const char* paths[] = {"/api/v1/admin/ad/ous/search", "/api/v1/idp/scim/v2/Users",
                         "/api/v1/admin/ldap/config/base", "/api/v1/admin/ldap/users/search"};
  size_t n = 0;
  auto stats = driver.Run([&](std::string_view input) {
    Request r;
    r.method = "GET";
    // The counter outlives each call, so runs 0 to 3 take the four paths in turn and run 4 starts
    // over; the 4 must equal the array's length.
    r.path = paths[n++ % 4];
    r.query = std::string(input);
    ResponseWriter w;
    h(r, w);
    ASSERT_TRUE(w.status() == 200 || w.status() == 422 || w.status() == 501) << w.status() << " " << w.body();
  });
  EXPECT_GT(stats.runs, 100u);
}

}  // namespace
}  // namespace tavix::api
