// An XML-to-dictionary reader: a document becomes nested dictionaries keyed
// by element name as written (prefix included, "SOAP-ENV:Body"), an element's
// character data under the key "text". Built on libxml2 with no network, DTD
// or external entity loading; a document that does not parse gives nothing.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xmldict {

struct XmlNode {
  std::string text;  // character data and CDATA of the element, trimmed
  // Child elements by name; an element name that repeats keeps every
  // occurrence in document order.
  std::map<std::string, std::vector<XmlNode>> children;

  const XmlNode* child(const std::string& name) const;
};

// The document's dictionary: its one child is the root element.
std::optional<XmlNode> parse(std::string_view xml);

// Follows the first element of each name from `root` and answers the last
// one's "text"; nothing when a step is missing. The name "text" as the last
// step reads the character data.
const std::string* textAt(const XmlNode& root, std::initializer_list<const char*> path);

}  // namespace xmldict
