// The one way XML from outside is read: bounded in size, UTF-8 only, with
// document type declarations refused before parsing, no network, no entity
// substitution, no DTD loading, no XInclude and an entity loader that refuses
// every external resource.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "lib/errors/error.h"

struct _xmlDoc;
struct _xmlNode;

namespace tavix::saml {

inline constexpr size_t kMaxXmlBytes = 1 << 20;  // 1 MiB
// A posted SAML response: what 2 MiB of base64 decodes to.
inline constexpr size_t kMaxPostedXmlBytes = (2 << 20) / 4 * 3;  // 1.5 MiB

struct XmlDocFree {
  void operator()(_xmlDoc* doc) const;
};
using XmlDoc = std::unique_ptr<_xmlDoc, XmlDocFree>;

// The parsed document; fails on anything outside the limits above and on
// malformed XML (with the parser's message).
Result<XmlDoc> ReadXml(std::string_view text, size_t max_bytes = kMaxXmlBytes);

// The root element of a document read by ReadXml.
_xmlNode* RootElement(const XmlDoc& doc);

}  // namespace tavix::saml
