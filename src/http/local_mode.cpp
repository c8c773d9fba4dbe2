/*
 * Reports local mode when the environment variable and the test property agree; an unset variable
 * means no.
 */
#include "http/local_mode.h"

#include <cstdlib>
#include <string_view>

namespace tavix::http {

bool IsLocalConsole(const props::AppProps& props) {
  const char* value = std::getenv("IS_LOCAL");
  return value != nullptr && std::string_view(value) == "true" && props.GetBool("test.enable");
}

}  // namespace tavix::http
