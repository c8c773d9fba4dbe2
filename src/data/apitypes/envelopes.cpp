/*
 * Fills the success envelopes by position, so each value list must follow the member order of its
 * struct.
 */
#include "data/apitypes/envelopes.h"

namespace tavix::models {
namespace {
constexpr std::string_view kCodeSuccess = "CODE_SUCCESS";
}  // namespace

StandardAPIResponse SuccessResponse() { return {1, std::string(kCodeSuccess), ""}; }

StandardPageAPIResponse SuccessPageResponse(int64_t num, int64_t page, int64_t total) {
  return {1, std::string(kCodeSuccess), "", num, page, total};
}

}  // namespace tavix::models
