// The answers of the assertion consumer that no operation of the API
// description declares: the browser's redirect and the page that ends a
// sign-on test.
#pragma once

#include <string>

#include "api/responders.h"

namespace tavix::controller {

// 302 with "Location" (characters outside printable ASCII percent-escaped)
// and no body.
api::ResponderPtr NewRedirectResponder(const std::string& location);
// 200 "text/html; charset=utf-8" with the page.
api::ResponderPtr NewHtmlResponder(std::string page);

}  // namespace tavix::controller
