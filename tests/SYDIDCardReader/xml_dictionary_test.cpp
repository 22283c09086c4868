// The XML-to-dictionary reader.
#include <gtest/gtest.h>

#include "SYDIDCardReader/xml_dictionary.h"

namespace {

TEST(XmlDictionary, NamesAsWrittenWithPrefixAndText) {
  // Undeclared and declared prefixes both keep the name as written.
  const char* undeclared =
      "<SOAP-ENV:Envelope><SOAP-ENV:Body><ns:GetBmpResponse><Data> 0A1B </Data><Result>0</Result>"
      "</ns:GetBmpResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  const char* declared =
      "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:ns=\"urn:SmsWBS\"><SOAP-ENV:Body><ns:GetBmpResponse><Data>0A1B</Data>"
      "</ns:GetBmpResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  for (const char* doc : {undeclared, declared}) {
    auto d = xmldict::parse(doc);
    ASSERT_TRUE(d.has_value()) << doc;
    const std::string* data =
        xmldict::textAt(*d, {"SOAP-ENV:Envelope", "SOAP-ENV:Body", "ns:GetBmpResponse", "Data", "text"});
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(*data, "0A1B");
    EXPECT_EQ(xmldict::textAt(*d, {"Envelope"}), nullptr);
  }
}

// An element's text is its character data and CDATA joined around its child
// elements, blanks trimmed at both ends only.
TEST(XmlDictionary, TextIsJoinedAndTrimmed) {
  const std::pair<const char*, const char*> cases[] = {
      {"<a> \t\r\n </a>", ""},
      {"<a></a>", ""},
      {"<a>\n 0A</a>", "0A"},
      {"<a>0A \n</a>", "0A"},
      {"<a> 0A <b>x</b> 1B </a>", "0A  1B"},
      {"<a><![CDATA[ 2C]]>3D </a>", "2C3D"},
  };
  for (const auto& [doc, text] : cases) {
    auto d = xmldict::parse(doc);
    ASSERT_TRUE(d.has_value()) << doc;
    const std::string* t = xmldict::textAt(*d, {"a", "text"});
    ASSERT_NE(t, nullptr) << doc;
    EXPECT_EQ(*t, text) << doc;
  }
}

TEST(XmlDictionary, RefusesWhatDoesNotParseAndLoadsNothing) {
  EXPECT_FALSE(xmldict::parse("").has_value());
  EXPECT_FALSE(xmldict::parse("<a><b></a>").has_value());
  EXPECT_FALSE(xmldict::parse("not xml").has_value());
  // An external entity is never fetched or expanded.
  auto d = xmldict::parse(
      "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a><b>&x;</b></a>");
  if (d) {
    const std::string* b = xmldict::textAt(*d, {"a", "b"});
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->find("root"), std::string::npos);
  }
  // CDATA is character data; repeated names keep the first for lookups.
  auto r = xmldict::parse("<a><b><![CDATA[x<y]]></b><b>second</b></a>");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*xmldict::textAt(*r, {"a", "b"}), "x<y");
  EXPECT_EQ(r->child("a")->children.at("b").size(), 2u);
}

}  // namespace
