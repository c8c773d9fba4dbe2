/*
 * Wraps the API handler in the steps from last to first, so that steps {A, B} give A(B(handler))
 * and A runs first, and picks the wrapped or the bare handler by each request's path.
 */
#include "http/api_group.h"

#include <string_view>

namespace tavix::http {

api::Handler WithApiV1Group(std::vector<api::HandlerBuilder> steps, api::Handler api_handler) {
  api::Handler grouped = api_handler;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) grouped = (*it)(std::move(grouped));
  return [grouped = std::move(grouped), api_handler = std::move(api_handler)](
             api::Request& r, api::ResponseWriter& w) {
    if (std::string_view(r.path).starts_with("/api/v1/")) return grouped(r, w);
    api_handler(r, w);
  };
}

}  // namespace tavix::http
