#include "http/ipc_local_only.h"

#include <algorithm>
#include <utility>

#include "lib/errors/errs.h"
#include "lib/errors/panic_handler.h"

namespace tavix::http {

api::HandlerBuilder IpcLocalOnly(std::vector<std::string> trusted_proxies) {
  return [proxies = std::move(trusted_proxies)](api::Handler next) -> api::Handler {
    return [proxies, next = std::move(next)](api::Request& r, api::ResponseWriter& w) {
      constexpr std::string_view kIpc = "/ipc/api/v1/";
      bool ipc = r.path.compare(0, kIpc.size(), kIpc) == 0;
      bool relayed = r.headers.Has("X-Forwarded-For") &&
                     std::find(proxies.begin(), proxies.end(), r.peer_address) != proxies.end();
      if (ipc && relayed) {
        auto [status, resp] = errs::newResp(
            errs::NewErrorByMsg("CODE_DIRECTORY_U_UNAUTHORIZED", "not allowed from outside"), 403);
        errs::writeResp(w, status, resp);
        return;
      }
      next(r, w);
    };
  };
}

}  // namespace tavix::http
