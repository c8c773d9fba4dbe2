// Helpers the record decoders share over libxml2 nodes: names, namespaces,
// attributes by local name, child elements and text.
#pragma once

#include <libxml/tree.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/error.h"

namespace tavix::saml::xmldec {

std::string_view LocalName(const xmlNode* n);
std::string_view NamespaceOf(const xmlNode* n);  // empty when none

// Fails unless the element has this local name and namespace.
tavix::Status Expect(const xmlNode* n, std::string_view name, std::string_view ns);

// The attribute whose local name is `name` (in any namespace, or exactly
// `ns` when given); nothing when absent.
std::optional<std::string> FindAttr(const xmlNode* n, std::string_view name,
                                    std::string_view ns = {});
std::string AttrOr(const xmlNode* n, std::string_view name);

std::vector<const xmlNode*> Children(const xmlNode* n);
// The concatenated character data directly inside the element.
std::string Text(const xmlNode* n);

Result<bool> ParseBool(std::string_view attr, std::string_view text);
Result<int64_t> ParseInt(std::string_view attr, std::string_view text);

}  // namespace tavix::saml::xmldec
