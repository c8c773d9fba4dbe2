/*
 * Reads names, attributes, child elements and text off libxml2 nodes and turns them into C++
 * values. Strings from libxml2 pass through View, which maps null to an empty view, so names and
 * namespaces compare without separate null checks. Returned views and node pointers borrow from
 * the document and die with it, while attribute and text values are copies. ParseBool and ParseInt
 * work on such text, trimmed for parsing but quoted as written in their errors.
 */
#include "lib/saml/xml_decode.h"

#include <charconv>

namespace tavix::saml::xmldec {
namespace {

std::string_view View(const xmlChar* s) {
  return s != nullptr ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

std::string_view LocalName(const xmlNode* n) { return View(n->name); }

std::string_view NamespaceOf(const xmlNode* n) {
  return n->ns != nullptr ? View(n->ns->href) : std::string_view();
}

tavix::Status Expect(const xmlNode* n, std::string_view name, std::string_view ns) {
  // The name is compared first, so an element wrong in both respects is reported by its name.
  if (LocalName(n) != name) {
    return Failf("expected element type <{}> but have <{}>", name, LocalName(n));
  }
  if (NamespaceOf(n) != ns) {
    return Failf("expected element <{}> in name space {} but have {}", name, ns,
                 NamespaceOf(n).empty() ? "no name space" : std::string(NamespaceOf(n)));
  }
  return Ok();
}

// An attribute that is present but empty yields an empty string, a missing one yields nullopt.
// Without a namespace argument the first match in document order wins.
std::optional<std::string> FindAttr(const xmlNode* n, std::string_view name, std::string_view ns) {
  for (const xmlAttr* a = n->properties; a != nullptr; a = a->next) {
    if (View(a->name) != name) continue;
    if (!ns.empty() && (a->ns == nullptr || View(a->ns->href) != ns)) continue;
    // libxml2 hands back a fresh allocation, so the value is copied before xmlFree releases it. A
    // null result turns into an empty string in View.
    xmlChar* v = xmlNodeListGetString(n->doc, a->children, 1);
    std::string out(View(v));
    xmlFree(v);
    return out;
  }
  return std::nullopt;
}

std::string AttrOr(const xmlNode* n, std::string_view name) {
  return FindAttr(n, name).value_or(std::string());
}

std::vector<const xmlNode*> Children(const xmlNode* n) {
  std::vector<const xmlNode*> out;
  for (const xmlNode* c = n->children; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) out.push_back(c);
  }
  return out;
}

// Nested elements and comments are skipped, not descended into: <a>x<b>y</b>z</a> gives "xz".
std::string Text(const xmlNode* n) {
  std::string out;
  for (const xmlNode* c = n->children; c != nullptr; c = c->next) {
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) out += View(c->content);
  }
  return out;
}

Result<bool> ParseBool(std::string_view attr, std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") {
    return false;
  }
  return Failf("invalid boolean {:?} in attribute {}", std::string(text), attr);
}

Result<int64_t> ParseInt(std::string_view attr, std::string_view text) {
  std::string_view t = TrimSpace(text);
  // from_chars accepts a minus sign but no plus sign, so "+5" has its sign removed here and parses
  // as 5.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The end pointer must reach the end of the text: "12x" stops after two characters and fails. A
  // value outside int64_t fails through ec.
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) {
    return Failf("invalid integer {:?} in {}", std::string(text), attr);
  }
  return v;
}

}  // namespace tavix::saml::xmldec
