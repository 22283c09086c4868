// The URL opener: which texts form a URL the system opens, and the URL parts
// the payment return relies on.
#include <gtest/gtest.h>

#include <vector>

#include "platform/url_opener.h"

namespace {

TEST(URLOpener, OpensTextsThatFormAnAbsoluteURLOnly) {
    struct Case {
        const char* text;
        bool opens;
    };
    const Case cases[] = {
        {"https://help.zizar.example/chat?id=7&q=%E4%B8%AD", true},
        {"http://127.0.0.1:8080/DownloadFiles/download.html", true},
        {"mailto:service@zizar.example", true},
        {"tel:10000", true},
        {"tel:+86-10-1234", true},
        {"zizar+app.v2://x", true},
        {"www.zizar.example", false},
        {"/relative/path", false},
        {"在线客服", false},
        {"", false},
        {":nothing", false},
        {"1http://x", false},
        {"http://a b", false},
        {"http://中文.example", false},
        {"http://x/%zz", false},
        {"http://x/%4", false},
        {"http://x/<script>", false},
        {"http://x/\n", false},
    };
    // The handler captures this vector by reference, so it is taken out again before the test
    // returns.
    std::vector<std::string> opened;
    platform::setSystemURLHandler([&](const std::string& url) { opened.push_back(url); });
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        EXPECT_EQ(platform::openURL(c.text), c.opens) << c.text;
        if (c.opens) expected.push_back(c.text);
    }
    platform::setSystemURLHandler(nullptr);
    // Equal lists show that refused texts never reached the handler and that accepted ones arrived
    // once, in order and unchanged.
    EXPECT_EQ(opened, expected);
}

TEST(URLOpener, SchemeHostAndQueryOfAReturnURL) {
    const std::string url = "ZizarPay://SafePay/?payment=ab12&result=%7B%22state%22%3A%22paid%22%7D#frag";
    EXPECT_EQ(platform::urlScheme(url), "zizarpay");
    // Scheme and host come back in lower case, however the URL spells them.
    EXPECT_EQ(platform::urlHost(url), "safepay");
    // The user before the @ and the port after the colon are not part of the host.
    EXPECT_EQ(platform::urlHost("zizar://user@safepay:99/x"), "safepay");
    EXPECT_EQ(platform::urlHost("mailto:a@b"), "");
    std::string v;
    ASSERT_TRUE(platform::urlQueryValue(url, "result", &v));
    // The value is percent-decoded, %7B to a brace and %22 to a quote, and stops before #frag.
    EXPECT_EQ(v, "{\"state\":\"paid\"}");
    ASSERT_TRUE(platform::urlQueryValue(url, "payment", &v));
    EXPECT_EQ(v, "ab12");
    // Names must match whole: "pay" is just the start of "payment".
    EXPECT_FALSE(platform::urlQueryValue(url, "pay", &v));
    EXPECT_FALSE(platform::urlQueryValue("zizar://safepay/", "payment", &v));
    // %41 decodes to A, while the malformed %zz and the cut-off %4 stay as they are.
    EXPECT_EQ(platform::percentDecode("%41%zz%4"), "A%zz%4");
}

}  // namespace
