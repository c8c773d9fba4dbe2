// How answers show stored secrets (bind passwords, client secrets, SCIM
// tokens): in clear only to a caller who may set them, masked otherwise.
#pragma once

#include <string>
#include <string_view>

#include "lib/context/context.h"

namespace tavix::controller {

// What a stored secret is shown as; a client echoing it back means "keep it".
inline constexpr std::string_view kSecretMask = "***";

// "***" for a stored secret, "" when none is stored.
std::string MaskSecret(const std::string& secret);

// Whether the caller may read the secrets that `edit_scope` sets: its scope
// set (looked up for its user id) holds that scope, or it is the cloud-side
// user service named by a trusted peer. The skip-scope flag alone, which
// every caller of the cloud-side environment has, is not enough.
bool MayReveal(const Context& ctx, std::string_view edit_scope);

// The secret for a caller who MayReveal, else MaskSecret.
std::string SecretFor(const Context& ctx, std::string_view edit_scope, const std::string& secret);

}  // namespace tavix::controller
