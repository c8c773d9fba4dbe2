// What the algorithms of this library share: element look-ups by local
// name, the cipher text of an element, fresh ids and random bytes.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/error.h"
#include "lib/saml/element.h"

namespace tavix::saml::xmlenc::detail {

// The descendant reached by local names separated by "/", or null.
const Element* FindPath(const Element& e, std::string_view path);

// The text pieces up to the first child that is not text, trimmed.
std::string LeadingText(const Element& e);

// The decoded "CipherData/CipherValue" of the element.
Result<std::string> CipherValue(const Element& e);

Result<std::string> RandomBytes(size_t n);
// "_" and 32 lower-case hexadecimal digits of 16 random bytes.
Result<std::string> NewId();

// "prefix:tag" with "xmlns:prefix" = ns.
Element Declared(std::string qualified, std::string_view prefix, std::string_view ns);
Element TextChild(std::string qualified, std::string text);

// The text of the last OpenSSL error, or `fallback`.
std::string OpenSslError(std::string_view fallback);

Error KeyTypeError(std::string_view kind);

}  // namespace tavix::saml::xmlenc::detail

#include "lib/saml/xmlenc/xmlenc.h"

namespace tavix::saml::xmlenc::detail {

std::shared_ptr<const DigestMethod> NewDigestMethod(std::string algorithm,
                                                    const evp_md_st* (*hash)());
inline constexpr std::string_view kSha256 = "http://www.w3.org/2000/09/xmldsig#sha256";

}  // namespace tavix::saml::xmlenc::detail
