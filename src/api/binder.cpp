#include "api/binder.h"

namespace tavix::api {

const BoundValue* OperationParams::Get(std::string_view name) const {
  if (op == nullptr) return nullptr;
  for (size_t i = 0; i < op->params.size() && i < values.size(); ++i) {
    if (op->params[i].name == name) return &values[i];
  }
  return nullptr;
}

OperationParams NewParams(const OperationInfo& op, Request& r) {
  OperationParams p;
  p.HTTPRequest = &r;
  p.op = &op;
  p.values.resize(op.params.size());
  for (size_t i = 0; i < op.params.size(); ++i) {
    if (op.params[i].default_value) p.values[i] = *op.params[i].default_value;
  }
  return p;
}

std::optional<Error> BindRequest(const TavixDirectoryAPI&, Request&, const MatchedRoute& route,
                                 const Consumer* consumer, OperationParams& params) {
  for (size_t i = 0; i < params.op->params.size(); ++i) {
    const auto& p = params.op->params[i];
    if (p.in == ParamIn::kPath) params.values[i] = route.PathParam(p.name);
  }
  return std::nullopt;
}

}  // namespace tavix::api
