// A small XML element tree: what the element builders return, what decoding
// keeps of embedded trees (signatures, encrypted assertions, status details),
// and what the metadata document is written from.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/error.h"

struct _xmlNode;

namespace tavix::saml {

struct Element;

// One child of an element: an element, a run of text or a comment.
struct Node {
  enum class Kind { kElement, kText, kComment };
  Kind kind = Kind::kText;
  std::string text;                  // kText and kComment
  std::shared_ptr<Element> element;  // kElement
  bool operator==(const Node& o) const;
};

struct Attr {
  std::string name;  // with its prefix, e.g. "xmlns:saml" or "xsi:type"
  std::string value;
  bool operator==(const Attr&) const = default;
};

struct Element {
  std::string space;  // the prefix, empty for none
  std::string tag;    // the local name
  std::vector<Attr> attrs;
  std::vector<Node> children;

  Element() = default;
  explicit Element(std::string qualified_name);

  // "prefix:tag" or "tag".
  std::string FullTag() const;
  // Adds an attribute; returns this element for chaining.
  Element& Set(std::string name, std::string value);
  // Adds an attribute only when the value is not empty.
  Element& SetWhenSet(std::string name, std::string value);
  // The value of the attribute named exactly `name`, or null.
  const std::string* Get(std::string_view name) const;
  Element& AddChild(Element child);
  Element& AddText(std::string text);
  // The child elements in order.
  std::vector<const Element*> ChildElements() const;
  // The concatenated text children.
  std::string Text() const;

  bool operator==(const Element&) const;
};

// The element as XML text without declaration. With indent > 0, child
// elements go on lines of their own, `indent` spaces deeper per level;
// elements holding only text stay on one line. Empty elements are written
// as a start and an end tag; escapes are those of canonical XML.
std::string WriteXml(const Element& e, int indent = 0);

// The tree of a libxml2 element (namespace declarations as "xmlns"
// attributes, in document order).
Element ElementFromXmlNode(const _xmlNode* node);

// The root element of a document read through the hardened reader.
Result<Element> ParseElement(std::string_view text);

// The element in exclusive XML canonical form, comments kept, as text.
Result<std::string> ExclusiveCanonical(const Element& e);

}  // namespace tavix::saml
