// The JSON body reader: decodes the first JSON value of a body (what follows
// it is not read), keeping numbers as their exact text. The body is read once
// as the value is built, so its text is never held whole; the tree (and what
// is made of it) counts in the body's ledger.
#pragma once

#include "api/request_body.h"
#include "data/apitypes/any.h"
#include "lib/errors/error.h"

namespace tavix::api {

Result<models::Any> ReadJsonBody(const RequestBody& body);
// The failure of a body that ends before any value ("EOF").
bool IsEndOfInput(const Error& err);

}  // namespace tavix::api
