/*
 * Stores and reads per-request caller data through typed context keys. Each Append function
 * returns the context to use from then on, and the getters turn a missing value into a default,
 * except for the scopes.
 */
#include "frame/metadata/request_context.h"

namespace tavix::metadata {

namespace keys {
// The extern declarations in the header give these const objects external linkage.
const ContextKey<std::string> kUserID;
const ContextKey<ScopeSet> kUserScopes;
const ContextKey<bool> kSkipScope;
const ContextKey<bool> kCloudServiceCaller;
}  // namespace keys

Context AppendUserID(const Context& ctx, std::string user_id) {
  return ctx.WithValue(keys::kUserID, std::move(user_id));
}

std::string GetUserID(const Context& ctx) { return ctx.Value(keys::kUserID).value_or(""); }

Context AppendUserScopes(const Context& ctx, const std::vector<std::string>& scopes) {
  return ctx.WithValue(keys::kUserScopes, ScopeSet(scopes.begin(), scopes.end()));
}

// Stays empty when no scopes were stored, which callers can tell from a stored empty set.
std::optional<ScopeSet> GetUserScopesM(const Context& ctx) { return ctx.Value(keys::kUserScopes); }

Context AppendSkipScope(const Context& ctx) { return ctx.WithValue(keys::kSkipScope, true); }

bool GetSkipScope(const Context& ctx) { return ctx.Value(keys::kSkipScope).value_or(false); }

Context AppendCloudServiceCaller(const Context& ctx) {
  return ctx.WithValue(keys::kCloudServiceCaller, true);
}

bool IsCloudServiceCaller(const Context& ctx) {
  return ctx.Value(keys::kCloudServiceCaller).value_or(false);
}

}  // namespace tavix::metadata
