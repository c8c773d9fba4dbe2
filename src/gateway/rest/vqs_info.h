// The cloud-side user service's information page: whether the service is set
// up for this console. Asked by the environment switch of marked requests
// and by the system status.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/http/client.h"

namespace tavix::rest {

struct VqsInfo {
  std::string code;
  bool is_setup = false;
  bool is_setup_draft = false;
  // The "data" object as received, compact JSON (for the log line of a switch).
  std::string data_json;
};

// Every exchange with the page ends after this.
inline constexpr std::chrono::seconds kVqsInfoTimeout{5};

class VqsInfoClient {
 public:
  // `base` is the property "vqs.api"; `client` defaults to a plain client
  // bounded by kVqsInfoTimeout and 64 KiB of answer.
  explicit VqsInfoClient(std::string base, http::ClientPtr client = nullptr);

  // GET "<base>/ipc/api/v1/info". A transport failure is that error; a
  // status other than 200 "get vqs info failed, status code: %d"; a body
  // that is not the page's JSON "decode vqs info failed: ...".
  Result<VqsInfo> GetVqsInfo(const Context& ctx) const;

 private:
  std::string base_;
  http::ClientPtr client_;
};

}  // namespace tavix::rest
