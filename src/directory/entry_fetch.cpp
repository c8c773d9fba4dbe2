// The entry fetch: where to search for the units, groups and users of the
// import scope, with which filters and attributes, and how membership is
// resolved.
#include "directory/directory_service_impl.h"

namespace tavix::directory {

Result<model::FetchEntriesResp> directoryService::FetchEntries(const Context&,
                                                               const model::FetchEntriesReq&) {
  return Fail(NotImplemented());
}

Result<std::vector<model::AdOu>> directoryService::ListAdConnectOus(
    const Context&, bool, const std::vector<std::string>&) {
  return Fail(NotImplemented());
}

}  // namespace tavix::directory
