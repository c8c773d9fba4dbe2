// Raising a failure to the HTTP layer: the coded error is thrown (as
// errs::RaisedError) and the request chain's catcher answers it with the error
// envelope. The context arguments are accepted and not used.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "frame/metadata/action_record.h"
#include "lib/context/context.h"
#include "lib/errors/errs.h"

namespace tavix::helper {

// Nothing without an error; else raises the first coded error of its chain
// (not the wrappers around it), or a new "CODE_DIRECTORY_ERROR" around it.
void CheckError(const Context& ctx, const std::optional<Error>& err);
template <typename T>
void CheckError(const Context& ctx, const std::expected<T, Error>& result) {
  if (!result) CheckError(ctx, std::optional<Error>(result.error()));
}

// Like CheckError, noting the raised code and the error's text in the record
// first; without an error the record is not touched.
void CheckErrorWithRecord(const Context& ctx, metadata::ActionRecord& record,
                          const std::optional<Error>& err);
template <typename T>
void CheckErrorWithRecord(const Context& ctx, metadata::ActionRecord& record,
                          const std::expected<T, Error>& result) {
  if (!result) CheckErrorWithRecord(ctx, record, std::optional<Error>(result.error()));
}

// With an error: notes `code` and the text in the record and raises
// NewError(code, err). The record keeps `code` even when the raised error
// keeps the code of a coded error inside `err`.
void PanicCheckErrorWithRecord(const Context& ctx, metadata::ActionRecord& record,
                               const std::optional<Error>& err, std::string_view code);

// With an error: raises NewError(code, err).
void PanicCheckError(const std::optional<Error>& err, std::string_view code);
template <typename T>
void PanicCheckError(const std::expected<T, Error>& result, std::string_view code) {
  if (!result) PanicCheckError(std::optional<Error>(result.error()), code);
}

}  // namespace tavix::helper
