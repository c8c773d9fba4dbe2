/*
 * Turns a text into a libxml2 document after a series of checks that run from cheap to costly.
 * ReadXml tests size, UTF-8 validity, declared encoding and document type before libxml2 sees any
 * byte, then installs the entity loader, parses and inspects the resulting tree. The caller owns
 * the returned document, and the pointer from RootElement stays valid only as long as that
 * document.
 */
#include "lib/saml/xml_reader.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <mutex>
#include <string>

#include "lib/utils/text.h"

namespace tavix::saml {
namespace {

// No document read here may pull in anything from outside.
xmlParserInputPtr RefuseEveryEntity(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

// The loader is a process-wide libxml2 setting, so it also governs other libxml2 parsing in the
// process. call_once makes concurrent first readers wait until it is in place.
void InstallEntityLoader() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    xmlSetExternalEntityLoader(RefuseEveryEntity);
  });
}

bool IsUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t n = utils::Utf8SequenceLength(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The encoding named by the XML declaration, or empty when there is none.
std::string_view DeclaredEncoding(std::string_view text) {
  // The result is a view into the text: <?xml version="1.0" encoding="utf-8"?> gives utf-8. The
  // search ends at the first "?>", so the word "encoding" further down in the document is not
  // taken for a declaration.
  if (!text.starts_with("<?xml")) return {};
  size_t end = text.find("?>");
  if (end == std::string_view::npos) return {};
  std::string_view decl = text.substr(0, end);
  size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return {};
  size_t q = decl.find_first_of("\"'", at);
  if (q == std::string_view::npos) return {};
  size_t close = decl.find(decl[q], q + 1);
  if (close == std::string_view::npos) return {};
  return decl.substr(q + 1, close - q - 1);
}

// Folds ASCII letters only and ignores the locale, which suffices for comparing encoding names:
// "utf-8" equals "UTF-8".
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// Frees the context but not the document parsed with it, which xmlCtxtReadMemory hands over to the
// caller.
struct CtxtFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

}  // namespace

void XmlDocFree::operator()(_xmlDoc* doc) const { xmlFreeDoc(doc); }

_xmlNode* RootElement(const XmlDoc& doc) { return xmlDocGetRootElement(doc.get()); }

Result<XmlDoc> ReadXml(std::string_view text, size_t max_bytes) {
  // Comes first so that the scans below run over a bounded text.
  if (text.size() > max_bytes) {
    return Failf("XML document of {} bytes exceeds the limit of {} bytes", text.size(), max_bytes);
  }
  if (!IsUtf8(text)) return Fail("XML document is not UTF-8");
  if (auto enc = DeclaredEncoding(text); !enc.empty() && !EqualsIgnoringCase(enc, "UTF-8")) {
    return Failf("XML document declares the encoding {:?}; only UTF-8 is read", std::string(enc));
  }
  // Searches the whole text, so the same characters inside a comment or a CDATA section are
  // refused as well.
  if (text.find("<!DOCTYPE") != std::string_view::npos) {
    return Fail("XML document carries a document type declaration");
  }
  InstallEntityLoader();
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
  if (!ctxt) return Fail("XML parser could not be created");
  // Entity substitution and DTD loading are off because their flags are not set. The two message
  // flags stop libxml2 from printing; the error is read from the context instead.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  XmlDoc doc(xmlCtxtReadMemory(ctxt.get(), text.data(), static_cast<int>(text.size()), nullptr,
                               "UTF-8", options));
  if (!doc) {
    // The error belongs to the context, so its message is copied into a string before the context
    // goes away.
    const xmlError* err = xmlCtxtGetLastError(ctxt.get());
    std::string msg = err != nullptr && err->message != nullptr ? err->message : "malformed XML";
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    return Failf("XML syntax error: {}", msg);
  }
  // Asks the parsed tree the same question as the text search above, this time by what the parser
  // recognised.
  if (doc->intSubset != nullptr || doc->extSubset != nullptr) {
    return Fail("XML document carries a document type declaration");
  }
  if (xmlDocGetRootElement(doc.get()) == nullptr) return Fail("XML document has no root element");
  return doc;
}

}  // namespace tavix::saml
