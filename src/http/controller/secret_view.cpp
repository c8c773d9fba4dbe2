/*
 * Decides per request whether a stored secret is shown in clear or masked, first by the calling
 * service, then by scope.
 */
#include "http/controller/secret_view.h"

#include "frame/metadata/request_context.h"

namespace tavix::controller {

std::string MaskSecret(const std::string& secret) {
  return secret.empty() ? std::string() : std::string(kSecretMask);
}

bool MayReveal(const Context& ctx, std::string_view edit_scope) {
  if (metadata::IsCloudServiceCaller(ctx)) return true;
  auto scopes = metadata::GetUserScopesM(ctx);
  // A lookup that yields no scope set counts as lacking the scope.
  return scopes && scopes->contains(std::string(edit_scope));
}

std::string SecretFor(const Context& ctx, std::string_view edit_scope, const std::string& secret) {
  return MayReveal(ctx, edit_scope) ? secret : MaskSecret(secret);
}

}  // namespace tavix::controller
