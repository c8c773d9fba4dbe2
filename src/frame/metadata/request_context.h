// Values the HTTP front stores in each request's context: the caller's user
// id, the caller's scopes and the skip-scope flag.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/context/context.h"

namespace tavix::metadata {

using ScopeSet = std::set<std::string>;

Context AppendUserID(const Context& ctx, std::string user_id);
std::string GetUserID(const Context& ctx);
Context AppendUserScopes(const Context& ctx, const std::vector<std::string>& scopes);
std::optional<ScopeSet> GetUserScopesM(const Context& ctx);
Context AppendSkipScope(const Context& ctx);
bool GetSkipScope(const Context& ctx);

namespace keys {
// The private keys; exposed only so tests can store a value of another type.
extern const ContextKey<std::string> kUserID;
extern const ContextKey<ScopeSet> kUserScopes;
extern const ContextKey<bool> kSkipScope;
}  // namespace keys

}  // namespace tavix::metadata
