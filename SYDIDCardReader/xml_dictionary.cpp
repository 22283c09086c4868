/*
 * Turns XML text into a tree of XmlNode values and looks up text in it. parse lets libxml2 build
 * its own document, and fill copies that recursively into strings and maps, so the result outlives
 * the libxml2 document. textAt then walks the tree through child, returning pointers into it that
 * hold only while the tree is alive and unchanged.
 */
#include "SYDIDCardReader/xml_dictionary.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <memory>

namespace xmldict {

const XmlNode* XmlNode::child(const std::string& name) const {
  auto it = children.find(name);
  if (it == children.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

namespace {

// Trims in place: the character data (a 77 KB "Data" text) is not copied again.
void trim(std::string& s) {
  const char* ws = " \t\r\n";
  const auto e = s.find_last_not_of(ws);
  if (e == std::string::npos) {
    s.clear();
    return;
  }
  // The tail goes first, using e while it is still valid: "  ab \n" has e = 3, becomes "  ab",
  // then "ab".
  s.erase(e + 1);
  s.erase(0, s.find_first_not_of(ws));
}

std::string nameAsWritten(const xmlNode* n) {
  std::string name = reinterpret_cast<const char*>(n->name);
  if (n->ns && n->ns->prefix) {
    return std::string(reinterpret_cast<const char*>(n->ns->prefix)) + ":" + name;
  }
  return name;
}

// Recurses once per element level, relying on the parser's depth limit. Text around child elements
// is joined before trimming: <a>x<b>y</b> z</a> gives a the text "x z".
void fill(const xmlNode* element, XmlNode& into) {
  for (const xmlNode* c = element->children; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) {
      XmlNode child;
      fill(c, child);
      into.children[nameAsWritten(c)].push_back(std::move(child));
    } else if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content) {
      into.text += reinterpret_cast<const char*>(c->content);
    }
  }
  trim(into.text);
}

}  // namespace

std::optional<XmlNode> parse(std::string_view xml) {
  // xmlReadMemory takes its length as an int, so a larger size would not survive the cast.
  if (xml.empty() || xml.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  // No XML_PARSE_NOENT (entities stay unexpanded), no DTDLOAD, no network;
  // libxml2's own depth and size limits stay on (no XML_PARSE_HUGE).
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, options),
      &xmlFreeDoc);
  if (!doc) return std::nullopt;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root) return std::nullopt;
  XmlNode top;
  XmlNode r;
  fill(root, r);
  top.children[nameAsWritten(root)].push_back(std::move(r));
  return top;
}

const std::string* textAt(const XmlNode& root, std::initializer_list<const char*> path) {
  const XmlNode* at = &root;
  for (const char* step : path) {
    // Ends the walk at once, so a child element named "text" cannot be reached. An element without
    // character data gives an empty string, not null.
    if (std::string_view(step) == "text") return &at->text;
    at = at->child(step);
    if (!at) return nullptr;
  }
  return &at->text;
}

}  // namespace xmldict
