/*
 * Converts between XML text, libxml2 nodes and an Element tree that owns its strings. Parsing goes
 * through ReadXml and ElementFromXmlNode, writing through the recursive Write, and
 * canonicalisation chains the two by writing the tree and parsing it again. Namespace declarations
 * are kept as ordinary attributes and prefixes as plain strings; the tree itself never resolves
 * them.
 */
#include "lib/saml/element.h"

#include <libxml/c14n.h>
#include <libxml/tree.h>

#include "lib/saml/xml_reader.h"

namespace tavix::saml {
namespace {

// The escapes of canonical XML: text escapes &, <, > and CR; attribute
// values also the double quote, tab and LF, but not >.
void Escape(std::string& out, std::string_view s, bool attr) {
  // Works byte by byte; the bytes of multi-byte UTF-8 characters match no case and pass unchanged.
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += attr ? ">" : "&gt;";
        break;
      case '"':
        out += attr ? "&quot;" : "\"";
        break;
      case '\t':
        out += attr ? "&#x9;" : "\t";
        break;
      case '\n':
        out += attr ? "&#xA;" : "\n";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        out += c;
    }
  }
}

// Comments do not count as elements, and an element without children answers true, so both kinds
// stay on one line.
bool OnlyText(const Element& e) {
  for (const auto& c : e.children) {
    if (c.kind == Node::Kind::kElement) return false;
  }
  return true;
}

// With indent 2, the root's children start after 2 spaces and their children after 4, while each
// end tag returns to the depth of its start tag.
void Write(std::string& out, const Element& e, int indent, int depth) {
  const std::string name = e.FullTag();
  out += '<';
  out += name;
  for (const auto& a : e.attrs) {
    out += ' ';
    out += a.name;
    out += "=\"";
    Escape(out, a.value, true);
    out += '"';
  }
  out += '>';
  // When this is false no white space is added or dropped. Indenting an element that mixes text
  // and elements does change its text.
  const bool nested = indent > 0 && !OnlyText(e);
  for (const auto& c : e.children) {
    if (nested) {
      if (c.kind == Node::Kind::kText && c.text.find_first_not_of(" \t\r\n") == std::string::npos) {
        continue;  // layout white space is replaced by our own
      }
      out += '\n';
      out.append(static_cast<size_t>(indent * (depth + 1)), ' ');
    }
    switch (c.kind) {
      case Node::Kind::kElement:
        Write(out, *c.element, indent, depth + 1);
        break;
      case Node::Kind::kText:
        Escape(out, c.text, false);
        break;
      case Node::Kind::kComment:
        // Comment text is written as it is, since escapes have no meaning inside a comment.
        out += "<!--";
        out += c.text;
        out += "-->";
        break;
    }
  }
  if (nested) {
    out += '\n';
    out.append(static_cast<size_t>(indent * depth), ' ');
  }
  out += "</";
  out += name;
  out += '>';
}

std::string Str(const xmlChar* s) { return s != nullptr ? reinterpret_cast<const char*>(s) : ""; }

}  // namespace

// Compares child elements by content and not by pointer, down the whole tree.
bool Node::operator==(const Node& o) const {
  if (kind != o.kind) return false;
  if (kind != Kind::kElement) return text == o.text;
  // With a null on either side, the nodes are equal only when both are null.
  if (!element || !o.element) return element == o.element;
  return *element == *o.element;
}

Element::Element(std::string qualified_name) {
  // Splits at the first colon: "saml:Issuer" gives space "saml" and tag "Issuer".
  if (auto colon = qualified_name.find(':'); colon != std::string::npos) {
    space = qualified_name.substr(0, colon);
    tag = qualified_name.substr(colon + 1);
  } else {
    tag = std::move(qualified_name);
  }
}

std::string Element::FullTag() const { return space.empty() ? tag : space + ":" + tag; }

// Appends without looking for the name. Set each name once: XML forbids a repeated attribute, and
// Get would answer the first.
Element& Element::Set(std::string name, std::string value) {
  attrs.push_back({std::move(name), std::move(value)});
  return *this;
}

Element& Element::SetWhenSet(std::string name, std::string value) {
  if (!value.empty()) Set(std::move(name), std::move(value));
  return *this;
}

// The pointer aims into attrs and can dangle once an attribute is added.
const std::string* Element::Get(std::string_view name) const {
  for (const auto& a : attrs) {
    if (a.name == name) return &a.value;
  }
  return nullptr;
}

// The child sits behind a shared pointer, so copying an Element copies the list but shares the
// child elements; a change made through one copy shows in the other.
Element& Element::AddChild(Element child) {
  Node n;
  n.kind = Node::Kind::kElement;
  n.element = std::make_shared<Element>(std::move(child));
  children.push_back(std::move(n));
  return *this;
}

Element& Element::AddText(std::string text) {
  Node n;
  n.kind = Node::Kind::kText;
  n.text = std::move(text);
  children.push_back(std::move(n));
  return *this;
}

// The pointers are borrowed and last only while the child nodes keep their elements.
std::vector<const Element*> Element::ChildElements() const {
  std::vector<const Element*> out;
  for (const auto& c : children) {
    if (c.kind == Node::Kind::kElement) out.push_back(c.element.get());
  }
  return out;
}

// Text inside child elements is left out; runs separated by a comment or an element are joined
// with nothing between them.
std::string Element::Text() const {
  std::string out;
  for (const auto& c : children) {
    if (c.kind == Node::Kind::kText) out += c.text;
  }
  return out;
}

// Order counts, for attributes too, and prefixes are compared as written, so the same namespace
// under another prefix is unequal.
bool Element::operator==(const Element& o) const {
  return space == o.space && tag == o.tag && attrs == o.attrs && children == o.children;
}

std::string WriteXml(const Element& e, int indent) {
  std::string out;
  Write(out, e, indent, 0);
  return out;
}

Element ElementFromXmlNode(const _xmlNode* node) {
  Element e;
  e.tag = Str(node->name);
  if (node->ns != nullptr) e.space = Str(node->ns->prefix);
  // libxml2 keeps declarations apart from attributes, so they are added here, ahead of the
  // attributes.
  for (const xmlNs* ns = node->nsDef; ns != nullptr; ns = ns->next) {
    e.Set(ns->prefix != nullptr ? "xmlns:" + Str(ns->prefix) : "xmlns", Str(ns->href));
  }
  for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
    std::string name = Str(a->name);
    if (a->ns != nullptr && a->ns->prefix != nullptr) name = Str(a->ns->prefix) + ":" + name;
    // The 1 asks for entity references to be replaced by their text. The string is newly allocated
    // and must be freed; it can be null for an empty value, which Str turns into "".
    xmlChar* v = xmlNodeListGetString(node->doc, a->children, 1);
    e.Set(std::move(name), Str(v));
    xmlFree(v);
  }
  for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
    switch (c->type) {
      case XML_ELEMENT_NODE:
        e.AddChild(ElementFromXmlNode(c));
        break;
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE: {
        // Adjacent text and CDATA runs become one node, so equality does not depend on how the
        // parser split them.
        if (!e.children.empty() && e.children.back().kind == Node::Kind::kText) {
          e.children.back().text += Str(c->content);
        } else {
          e.AddText(Str(c->content));
        }
        break;
      }
      case XML_COMMENT_NODE: {
        Node n;
        n.kind = Node::Kind::kComment;
        n.text = Str(c->content);
        e.children.push_back(std::move(n));
        break;
      }
      // Other node types, such as processing instructions, are dropped.
      default:
        break;
    }
  }
  return e;
}

Result<Element> ParseElement(std::string_view text) {
  auto doc = ReadXml(text);
  if (!doc) return Fail(doc.error());
  // Names and values are copied into the tree, so it outlives the document freed on return.
  return ElementFromXmlNode(RootElement(*doc));
}

Result<std::string> ExclusiveCanonical(const Element& e) {
  // The round trip through text turns the "xmlns" attributes into real namespaces, which exclusive
  // canonicalisation needs to decide where to declare each.
  auto doc = ReadXml(WriteXml(e));
  if (!doc) return Fail(Error::Wrap(doc.error(), "canonicalising XML"));
  xmlChar* out = nullptr;
  // A null node set selects the whole document, and the 1 keeps comments. The return value is the
  // length in bytes, negative on failure.
  int n = xmlC14NDocDumpMemory(doc->get(), nullptr, XML_C14N_EXCLUSIVE_1_0, nullptr, 1, &out);
  if (n < 0 || out == nullptr) {
    if (out != nullptr) xmlFree(out);
    return Fail("canonicalising XML failed");
  }
  std::string text(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  xmlFree(out);
  return text;
}

}  // namespace tavix::saml
