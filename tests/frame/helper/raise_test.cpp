/*
 * Checks the helpers that turn an error value into a thrown RaisedError, and the variants that
 * first note the failure in an ActionRecord. Each call goes into Catch as a lambda, and Catch
 * turns either outcome into a plain Raised value to compare. WrappedDb supplies an error whose
 * code lies below a wrapper, which shows whether a helper searches the chain or looks at its top
 * only.
 */
#include "frame/helper/raise.h"

#include <gtest/gtest.h>

namespace tavix::helper {
namespace TAVIX_TEST_UNIT {

// What a raise threw: the code and text of the coded error, or nothing.
struct Raised {
  bool thrown = false;
  std::string code;
  std::string text;
};

// Only RaisedError is caught. Another exception type passes through and fails the test that
// called.
template <typename F>
Raised Catch(F&& f) {
  try {
    f();
  } catch (const errs::RaisedError& e) {
    auto coded = errs::FindCoded(e.error());
    // A raise without a code is recorded as a failure but does not stop here, so the next line
    // must cope with an empty `coded`.
    EXPECT_TRUE(coded.has_value());
    return {true, coded ? coded->GetErrorCode() : "", e.error().Text()};
  }
  // Nothing was thrown: the defaults, false and two empty strings, let such cases be compared like
  // the others.
  return {};
}

// The full text is "saving settings: CODE_DIRECTORY_DB: insert failed"; the coded part alone lacks
// the first two words.
Error WrappedDb() {
  return Error::Wrap(errs::NewErrorByMsg("CODE_DIRECTORY_DB", "insert failed").AsError(),
                     "saving settings");
}

TEST(CheckError, RaisesTheInnerCodedErrorOrAGeneralOne) {
  Context ctx = Context::Background();
  struct Case {
    const char* name;
    std::optional<Error> err;
    bool thrown;
    const char* code;
    const char* text;
  };
  const Case cases[] = {
      {"none", std::nullopt, false, "", ""},
      // The wrapper's text is not part of what is raised.
      {"wrapped coded", WrappedDb(), true, "CODE_DIRECTORY_DB", "CODE_DIRECTORY_DB: insert failed"},
      {"plain", Error::New("boom"), true, "CODE_DIRECTORY_ERROR", "CODE_DIRECTORY_ERROR: boom"},
  };
  for (const auto& c : cases) {
    Raised r = Catch([&] { CheckError(ctx, c.err); });
    EXPECT_EQ(r.thrown, c.thrown) << c.name;
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.text, c.text) << c.name;
  }
  // Results and statuses are checked the same way.
  EXPECT_FALSE(Catch([&] { CheckError(ctx, Result<int>(3)); }).thrown);
  EXPECT_EQ(Catch([&] { CheckError(ctx, Status(Fail("x"))); }).code, "CODE_DIRECTORY_ERROR");
}

TEST(CheckErrorWithRecord, NotesTheCodeAndTextBeforeRaising) {
  Context ctx = Context::Background();
  // Without an error the record must stay as it was, so a caller can pass it on success too.
  metadata::ActionRecord untouched;
  EXPECT_FALSE(Catch([&] { CheckErrorWithRecord(ctx, untouched, std::nullopt); }).thrown);
  EXPECT_EQ(untouched.ErrCode, "");
  EXPECT_EQ(untouched.ErrString, "");

  metadata::ActionRecord plain;
  Raised r = Catch([&] { CheckErrorWithRecord(ctx, plain, Error::New("boom")); });
  EXPECT_EQ(r.code, "CODE_DIRECTORY_ERROR");
  EXPECT_EQ(plain.ErrCode, "CODE_DIRECTORY_ERROR");
  // The record holds the error's own text, without the code that the raised text has in front.
  EXPECT_EQ(plain.ErrString, "boom");

  metadata::ActionRecord coded;
  r = Catch([&] { CheckErrorWithRecord(ctx, coded, WrappedDb()); });
  EXPECT_EQ(r.code, "CODE_DIRECTORY_DB");
  EXPECT_EQ(coded.ErrCode, "CODE_DIRECTORY_DB");
  // The record keeps the wrapper's words, which CheckError leaves out of what it raises.
  EXPECT_EQ(coded.ErrString, "saving settings: CODE_DIRECTORY_DB: insert failed");
}

TEST(PanicCheckError, RaisesTheGivenCodeUnlessTheChainHasOne) {
  Context ctx = Context::Background();
  metadata::ActionRecord record;
  // The two outputs differ here: the raise carries the code found in the chain, while the record
  // gets the code the caller passed.
  Raised r = Catch([&] {
    PanicCheckErrorWithRecord(ctx, record, WrappedDb(), "CODE_DIRECTORY_PARAMS_INVALID");
  });
  EXPECT_EQ(r.code, "CODE_DIRECTORY_DB");
  EXPECT_EQ(record.ErrCode, "CODE_DIRECTORY_PARAMS_INVALID");
  EXPECT_EQ(record.ErrString, "saving settings: CODE_DIRECTORY_DB: insert failed");

  metadata::ActionRecord clean;
  EXPECT_FALSE(Catch([&] {
                 PanicCheckErrorWithRecord(ctx, clean, std::nullopt, "CODE_DIRECTORY_DB");
               }).thrown);
  EXPECT_EQ(clean.ErrCode, "");

  // No code is in this chain, so the given one is raised and put before the text.
  r = Catch([&] { PanicCheckError(Error::New("bad port"), "CODE_DIRECTORY_PARAMS_INVALID"); });
  EXPECT_EQ(r.code, "CODE_DIRECTORY_PARAMS_INVALID");
  EXPECT_EQ(r.text, "CODE_DIRECTORY_PARAMS_INVALID: bad port");
  EXPECT_FALSE(Catch([&] { PanicCheckError(std::nullopt, "CODE_DIRECTORY_DB"); }).thrown);
  EXPECT_FALSE(Catch([&] { PanicCheckError(Result<int>(1), "CODE_DIRECTORY_DB"); }).thrown);
}

}  // namespace
}  // namespace tavix::helper
