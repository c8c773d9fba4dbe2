/*
 * Turns an optional error into a thrown one: each check returns at once when there is no error and
 * otherwise ends in Raise, so code after a check runs only on success.
 */
#include "frame/helper/raise.h"

namespace tavix::helper {
namespace {

[[noreturn]] void Raise(const errs::Error& coded) { throw errs::RaisedError(coded.AsError()); }

}  // namespace

void CheckError(const Context&, const std::optional<Error>& err) {
  if (!err) return;
  Raise(errs::GetCodeErr(err));
}

void CheckErrorWithRecord(const Context&, metadata::ActionRecord& record,
                          const std::optional<Error>& err) {
  if (!err) return;
  // Coded once, so the code noted in the record is the one raised, while the text is taken from
  // the error as it came in.
  errs::Error coded = errs::GetCodeErr(err);
  record.ErrString = err->Text();
  record.ErrCode = coded.GetErrorCode();
  Raise(coded);
}

void PanicCheckErrorWithRecord(const Context&, metadata::ActionRecord& record,
                               const std::optional<Error>& err, std::string_view code) {
  if (!err) return;
  record.ErrCode = std::string(code);
  record.ErrString = err->Text();
  Raise(errs::NewError(code, err));
}

void PanicCheckError(const std::optional<Error>& err, std::string_view code) {
  if (!err) return;
  Raise(errs::NewError(code, err));
}

}  // namespace tavix::helper
