// The photo decoding service client against the simulated service: the
// request byte for byte, the whole bitmap, and each way the service fails.
#include <gtest/gtest.h>

#include "SYDIDCardReader/bs_security.h"
#include "SYDIDCardReader/convertion.h"
#include "SYDIDCardReader/photo_client.h"
#include "photo_test_record.h"
#include "platform/clock.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/run_loop.h"
#include "platform/settings.h"
#include "portrait/portrait.h"
#include "sim/servers/photo_service.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Fault = sim::servers::PhotoService::Fault;

// The record goes in one byte after the start of the decoder's input, behind a zero byte. The
// result is the size of the file: 102 pixels of 3 bytes make 306, padded to 308 per row, times 126
// rows is 38808, plus 54 header bytes gives 38862.
Bytes decodeLocally(const Bytes& record) {
  Bytes input(1 + record.size());
  std::copy(record.begin(), record.end(), input.begin() + 1);
  Bytes bmp(portrait::kBmpSize);
  EXPECT_EQ(portrait::GetBmpByBuff(input.data(), bmp.data()), 38862);
  return bmp;
}

class PhotoClientTest : public ::testing::Test {
 protected:
  PhotoClientTest() : scoped(clock) {}
  void SetUp() override {
    platform::settings().reset();
    ASSERT_FALSE(photoTestRecord().empty());
    ASSERT_TRUE(service.start());
    platform::settings().set(photo::kUrlSetting, service.url());
    sink.emplace();
  }
  void TearDown() override {
    service.stop();
    sink.reset();
    platform::settings().reset();
  }
  // One fetch; the bitmap or nothing, and whether a report came at all.
  std::pair<bool, std::optional<Bytes>> fetch(const Bytes& record) {
    // Settings are read anew for each fetch, so a key set between two fetches reaches the second.
    auto settings = photo::serviceSettings();
    EXPECT_TRUE(settings.has_value());
    bool reported = false;
    std::optional<Bytes> bitmap;
    // The callback writes to locals that are read right after the call, so fetchBitmap has to be
    // done with it before it returns. A report may carry no bitmap: true with nothing is an answer
    // that could not be used, false with nothing is no answer.
    photo::fetchBitmap(record, *settings, [&](const std::optional<Bytes>& b) {
      reported = true;
      bitmap = b;
    });
    return {reported, bitmap};
  }

  // The clock is declared before scoped because members are built in this order and scoped takes
  // the clock.
  platform::ManualClock clock;
  platform::ScopedClock scoped;
  sim::servers::PhotoService service;
  std::optional<platform::CapturingLogSink> sink;
};

TEST_F(PhotoClientTest, RequestIsByteExact) {
  const Bytes zeros(1024, 0);
  const auto body = photo::requestBodyForPortrait(zeros, Bytes{'P', 'z', '7', 'k', 'Q', '2', 'm', 'W'});
  ASSERT_TRUE(body.has_value());
  const std::string head =
      "<SOAP-ENV:Envelope xmlns:ns=\"urn:SmsWBS\"><SOAP-ENV:Body><ns:GetBmp><deviceID>123123123</deviceID>"
      "<communicaID>FFFF</communicaID><rule>1</rule><Data>";
  const std::string tail = "</Data></ns:GetBmp></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  // 1024 bytes are 128 DES blocks of 8, with no block added, and each cipher byte becomes two hex
  // digits, hence 2048.
  ASSERT_EQ(body->size(), head.size() + 2048 + tail.size());
  EXPECT_EQ(body->substr(0, head.size()), head);
  EXPECT_EQ(body->substr(body->size() - tail.size()), tail);
  // 128 equal blocks of zeros give 128 equal cipher blocks, in upper case.
  const std::string block = body->substr(head.size(), 16);
  EXPECT_EQ(block, NSDataConvertion::hexStr(*BSSecurity::desEncryptRawData(
                       Bytes{'P', 'z', '7', 'k', 'Q', '2', 'm', 'W'}, Bytes(8, 0))));

  (void)fetch(zeros);
  // The fetch seals with the default key, so the bodies match only while that default is the key
  // used above.
  const auto requests = service.server().requests();
  ASSERT_EQ(requests.size(), 1u);
  // The method goes out in lower case. HTTP methods are case-sensitive, so writing it in capitals
  // would change the request the service sees.
  EXPECT_EQ(requests[0].requestLine(), "post / HTTP/1.1");
  EXPECT_EQ(requests[0].body, *body);
  EXPECT_EQ(requests[0].header("Expect"), "");
  std::vector<std::string> names;
  for (const auto& h : requests[0].headers) names.push_back(h.first);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Accept", "Content-Length", "Content-Type"}));
}

TEST_F(PhotoClientTest, BitmapArrivesWholeWithItsTrailingZeros) {
  const Bytes expected = decodeLocally(photoTestRecord());
  ASSERT_EQ(expected[expected.size() - 1], 0);  // each row ends in two padding zeros
  auto [reported, bitmap] = fetch(photoTestRecord());
  EXPECT_TRUE(reported);
  ASSERT_TRUE(bitmap.has_value());
  // Stripping trailing zeros as fill would lose at least the last row's two, so the size in the
  // bitmap's own header has to decide where it ends.
  EXPECT_EQ(bitmap->size(), 38862u);
  EXPECT_EQ(*bitmap, expected);
  EXPECT_TRUE(service.violations().empty());
  EXPECT_EQ(service.bitmapsServed(), 1);
}

// Requests in a row, repeated or not: each step gets the answer to its own
// record under its own key and fault.
TEST_F(PhotoClientTest, RepeatedRequestsGetTheirOwnAnswers) {
  const Bytes expected = decodeLocally(photoTestRecord());
  // As long as the portrait record, so it fails for its content and not for its length.
  const Bytes notAPortrait(photoTestRecord().size(), 0);
  struct Step { const Bytes* record; const char* key; Fault fault; bool bitmap; };
  const Step steps[] = {
      {&photoTestRecord(), "Pz7kQ2mW", Fault::None, true},
      {&photoTestRecord(), "Pz7kQ2mW", Fault::None, true},          // the same request again
      {&photoTestRecord(), "Pz7kQ2mW", Fault::WrongLength, false},  // the fault still applies
      {&photoTestRecord(), "an0therK", Fault::None, true},          // another key: sealed anew
      {&notAPortrait, "an0therK", Fault::None, false},              // another record: decoded anew
      {&photoTestRecord(), "an0therK", Fault::None, true},
  };
  int served = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.key) + " fault " + std::to_string(static_cast<int>(step.fault)));
    platform::settings().set(photo::kKeySetting, step.key);
    service.setKey(step.key);
    service.setFault(step.fault);
    auto [reported, bitmap] = fetch(*step.record);
    EXPECT_TRUE(reported);
    ASSERT_EQ(bitmap.has_value(), step.bitmap);
    if (step.bitmap) EXPECT_EQ(*bitmap, expected);
    // Compares addresses, which works because photoTestRecord() returns the same static vector
    // each time. The WrongLength step counts as served too, though the client gets no bitmap from
    // it: five of the six steps.
    if (step.record == &photoTestRecord()) ++served;
  }
  EXPECT_EQ(service.bitmapsServed(), served);
  EXPECT_TRUE(service.violations().empty());
}

TEST_F(PhotoClientTest, ServiceFaultsGiveNoBitmap) {
  struct Case { Fault fault; bool reported; };
  // The first four faults still bring an answer, so the callback runs, without a bitmap. Slow and
  // Refused bring none, and the failure shows only in the log.
  const Case cases[] = {{Fault::Http500, true}, {Fault::MalformedSoap, true}, {Fault::NoData, true},
                        {Fault::WrongLength, true}, {Fault::Slow, false}, {Fault::Refused, false}};
  platform::settings().set(platform::kHttpTimeoutSetting, 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    service.setFault(c.fault);
    service.setSlowByte(1s);
    // Without this the message logged for Slow would satisfy the check for Refused.
    sink->clear();
    const auto start = clock.now();
    auto [reported, bitmap] = fetch(photoTestRecord());
    EXPECT_EQ(reported, c.reported);
    EXPECT_FALSE(bitmap.has_value());
    EXPECT_EQ(sink->contains("图片解析失败"), !c.reported);
    if (c.fault == Fault::Slow) EXPECT_NEAR(std::chrono::duration<double>(clock.now() - start).count(), 5.0, 0.01);
    // The server is started again after Refused, so that a case added behind it finds one
    // listening.
    if (c.fault == Fault::Refused) ASSERT_TRUE(service.server().start());
  }
}

TEST(PhotoReply, CutBitmapTable) {
  // Puts the file size in bytes 2 to 5, low byte first, as a BMP header has it, so length must be
  // at least 6. Size and length are independent: a header can claim more or less than is there.
  auto bm = [](std::uint32_t size, std::size_t length, std::uint8_t fill = 0) {
    Bytes b(length, fill);
    b[0] = 'B';
    b[1] = 'M';
    b[2] = size & 0xFF;
    b[3] = (size >> 8) & 0xFF;
    b[4] = (size >> 16) & 0xFF;
    b[5] = size >> 24;
    return b;
  };
  // DES works on blocks of 8, so a 60-byte file travels as 64 bytes and the last 4 are fill.
  EXPECT_EQ(photo::cutBitmap(bm(60, 64)).size(), 60u);    // within: cut to the file size, zeros kept
  EXPECT_EQ(photo::cutBitmap(bm(64, 64)).size(), 64u);
  EXPECT_EQ(photo::cutBitmap(bm(54, 64)).size(), 54u);
  EXPECT_EQ(photo::cutBitmap(bm(53, 64)).size(), 3u);     // under 54: zeros stripped ("BM" 53)
  EXPECT_EQ(photo::cutBitmap(bm(65, 64)).size(), 3u);     // past the plain text: zeros stripped
  EXPECT_EQ(photo::cutBitmap(Bytes{1, 2, 0, 0}), (Bytes{1, 2}));
  EXPECT_EQ(photo::cutBitmap(Bytes{'B', 'M', 0}), (Bytes{'B', 'M'}));
  EXPECT_EQ(photo::cutBitmap(Bytes(16, 0)), Bytes{});
}

TEST(PhotoReply, ReplyToBitmap) {
  const Bytes key{'k', 'e', 'y', '1', '2', '3', '4', '5'};
  const Bytes plain{1, 2, 3, 0, 0, 0, 0, 0};
  const std::string hex = NSDataConvertion::hexStr(*BSSecurity::desEncryptRawData(key, plain));
  const std::string reply = "<SOAP-ENV:Envelope><SOAP-ENV:Body><ns:GetBmpResponse><Data>" + hex +
                            "</Data><Desc/><Result>0</Result></ns:GetBmpResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  EXPECT_EQ(photo::bitmapFromReply(reply, key), (Bytes{1, 2, 3}));
  EXPECT_FALSE(photo::bitmapFromReply(reply.substr(0, 40), key).has_value());
  EXPECT_FALSE(photo::bitmapFromReply("<a/>", key).has_value());
  std::string odd = reply;
  // Two hex digits fewer leave 14, which is 7 bytes.
  odd.replace(odd.find(hex), 2, "");
  EXPECT_FALSE(photo::bitmapFromReply(odd, key).has_value());  // not whole DES blocks
}

TEST(PhotoSettings, KeyAndAddress) {
  platform::settings().reset();
  platform::CapturingLogSink sink;
  auto s = photo::serviceSettings();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->url, "http://127.0.0.1:34004");
  EXPECT_EQ(s->key.size(), 8u);
  EXPECT_TRUE(platform::settings().isSecret(photo::kKeySetting));
  platform::settings().set(photo::kKeySetting, "short");
  EXPECT_FALSE(photo::serviceSettings().has_value());
  // Eight digits, but set as a number and not as text, so it is refused as well.
  platform::settings().set(photo::kKeySetting, 12345678);
  EXPECT_FALSE(photo::serviceSettings().has_value());
  EXPECT_TRUE(sink.contains("dc.photo.desKey"));
  EXPECT_FALSE(sink.contains("Pz7kQ2mW"));
  platform::settings().reset();
  // The space, the quote and the two UTF-8 bytes of the accented letter are escaped byte by byte,
  // while the colons and slashes stay.
  EXPECT_EQ(photo::escapeUrl("http://h:34004/a b\"é"), "http://h:34004/a%20b%22%C3%A9");
  EXPECT_EQ(photo::escapeUrl("http://127.0.0.1:34004"), "http://127.0.0.1:34004");
}

}  // namespace
