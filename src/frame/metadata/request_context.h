// Values the HTTP front stores in each request's context: the caller's user
// id, the caller's scopes, the skip-scope flag and whether the caller is the
// cloud-side user service.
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
// The caller is the cloud-side user service, named by a trusted peer; unlike
// the skip-scope flag, which every caller of the cloud-side environment gets.
Context AppendCloudServiceCaller(const Context& ctx);
bool IsCloudServiceCaller(const Context& ctx);

namespace keys {
// The private keys; exposed only so tests can store a value of another type.
extern const ContextKey<std::string> kUserID;
extern const ContextKey<ScopeSet> kUserScopes;
extern const ContextKey<bool> kSkipScope;
extern const ContextKey<bool> kCloudServiceCaller;
}  // namespace keys

}  // namespace tavix::metadata
