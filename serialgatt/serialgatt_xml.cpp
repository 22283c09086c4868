// The XML form of a reader-decoded card, built with libxml2.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>

#include "serialgatt/serialgatt_checks.h"

namespace serialgatt {

// Returns the empty text also when the decoded card's text cannot be parsed.
std::string createId2infoXML(const records::Id2Info& info) {
  if (!info.decoded) return {};
  const std::optional<records::Id2Txt> t = records::parseId2Txt(info.text);
  if (!t) return {};
  // Frees the whole tree on return, since every node below is linked to the root and the root to
  // the document.
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(xmlNewDoc(BAD_CAST "1.0"), &xmlFreeDoc);
  xmlNodePtr root = xmlNewNode(nullptr, BAD_CAST "Result");
  xmlDocSetRootElement(doc.get(), root);
  xmlNewTextChild(root, nullptr, BAD_CAST "ResultFlag", BAD_CAST "0");
  // Created with empty content so that the fields can be added below it as child elements.
  xmlNodePtr content = xmlNewTextChild(root, nullptr, BAD_CAST "ResultContent", BAD_CAST "");
  auto add = [&](const char* name, const std::string& value) {
    // xmlNewTextChild escapes the value, so card text cannot inject markup.
    xmlNewTextChild(content, nullptr, BAD_CAST name, BAD_CAST value.c_str());
  };
  add("PartyName", t->name);
  // Gender and nation go out as the card's codes, not as readable names.
  add("Gender", t->sexCode);
  add("Nation", t->nationCode);
  add("BornDay", t->birth());
  add("CertAddress", t->address);
  add("CertNumber", t->idNumber);
  add("CertOrg", t->authority);
  add("EffDate", t->validFrom);
  add("ExpDate", t->validTo);
  // The dump allocates this buffer and the caller owns it, so it is copied into the string before
  // xmlFree. If it stays null, the result is empty.
  xmlChar* buf = nullptr;
  int size = 0;
  xmlDocDumpMemoryEnc(doc.get(), &buf, &size, "UTF-8");
  std::string out = buf ? std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(size)) : std::string();
  xmlFree(buf);
  return out;
}

}  // namespace serialgatt
