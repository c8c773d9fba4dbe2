/*
 * Finds an operation by its exact id, scanning the table in order.
 */
#include "api/operation_info.h"

namespace tavix::api {

const OperationInfo* FindOperation(std::string_view id) {
  for (const auto& op : Operations()) {
    if (op.id == id) return &op;
  }
  return nullptr;
}

}  // namespace tavix::api
