/*
 * Checks the layer that turns commands into frames and notifications back into a reply, without
 * radio or clock. A test arms the exchange with the expected length, then feeds bytes in pieces of
 * a chosen size; the reply completes when the count lands exactly on that length. The second half
 * takes a finished reply and decodes it into a dictionary. There a good reply is damaged in one
 * place and its checksums are renewed where needed, so that the intended check is the one that has
 * to catch it.
 */
#include <gtest/gtest.h>

#include "SYDIDCardReader/dc_frame.h"
#include "records/security_module_response.h"
#include "serialgatt/serialgatt_exchange.h"
#include "sim/serialgatt/card_reply.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using serialgatt::Exchange;

class SerialGattExchange : public ::testing::Test {
 protected:
  void SetUp() override { ex.resetForTesting(); }
  Exchange ex;

  // Feeds bytes in notifications of `size`; answers how many completed the reply.
  int feed(const Bytes& bytes, std::size_t size = 20) {
    // Adds up the true results of receive, so a reply that completes twice gives 2 and does not
    // pass for a single completion.
    int completions = 0;
    // The last piece may be shorter: 1313 bytes in pieces of 20 make 65 full ones and one of 13.
    for (std::size_t at = 0; at < bytes.size(); at += size)
      completions += ex.receive(std::span(bytes).subspan(at, std::min(size, bytes.size() - at)));
    return completions;
  }
};

TEST_F(SerialGattExchange, CardReadCommandFrame) {
  const auto f = ex.buildFrame(0, 0x0A, 0x04, {});
  EXPECT_EQ(Bytes(f.begin(), f.end()), dc::encodeFrame({}, 0, 0x0A, 0x04));
  EXPECT_EQ(f.size(), 17u);
  const Bytes s{0x53};
  // With one data byte the length field is 06 00, low byte first: two bytes for itself, three for
  // the command and one of data. The whole frame is 18 bytes.
  const auto h = ex.buildFrame(0, 0x00, 0x01, s);
  EXPECT_EQ(Bytes(h.begin(), h.end()),
            (Bytes{0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x04, 0x06, 0x00, 0x00, 0x00, 0x01,
                   0x53, 0x46, 0xD4, 0x06}));
  // A command that would not fit the 1024-byte send buffer is refused.
  EXPECT_TRUE(ex.buildFrame(0, 0, 0, Bytes(1024 - 16)).empty());
  // 1007 bytes of data plus 17 of framing fill the buffer exactly; one more byte is refused with
  // an empty result.
  EXPECT_EQ(ex.buildFrame(0, 0, 0, Bytes(1024 - 17)).size(), 1024u);
}

TEST_F(SerialGattExchange, WritePieces) {
  struct Case {
    std::size_t frame;
    std::vector<std::size_t> pieces;
  };
  const std::vector<Case> cases = {
      {17, {17}}, {18, {18}}, {19, {19}}, {20, {20}}, {21, {20, 1}}, {40, {20, 20}},
      {41, {20, 20, 1}}, {219, {20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 19}},
  };
  for (const auto& c : cases) {
    Bytes frame(c.frame);
    // The longest frame has 219 bytes, so each byte value is unique within it and a swapped or
    // repeated piece shows in the joined result.
    for (std::size_t k = 0; k < frame.size(); ++k) frame[k] = static_cast<std::uint8_t>(k);
    const auto pieces = serialgatt::writeChunks(frame);
    std::vector<std::size_t> sizes;
    Bytes joined;
    for (auto p : pieces) {
      sizes.push_back(p.size());
      joined.insert(joined.end(), p.begin(), p.end());
    }
    EXPECT_EQ(sizes, c.pieces) << c.frame;
    EXPECT_EQ(joined, frame) << c.frame;
  }
}

TEST_F(SerialGattExchange, ReplyCompletesOnceWhenItsLastByteArrives) {
  const Bytes reply = sim::serialgatt::cardReadReply(sim::serialgatt::defaultCard());
  ASSERT_EQ(reply.size(), 1313u);
  // Single bytes, usual notifications and one large block have to behave alike: nothing completes
  // at 1312 bytes, and the last byte completes it.
  for (std::size_t size : {std::size_t{1}, std::size_t{20}, std::size_t{1313}}) {
    ex.arm(1313);
    Bytes head(reply.begin(), reply.end() - 1);
    EXPECT_EQ(feed(head, size), 0) << size;
    EXPECT_TRUE(ex.receive(Bytes{reply.back()}));
    EXPECT_EQ(Bytes(ex.received().begin(), ex.received().end()), reply);
    // Later bytes never complete it again until the next command.
    EXPECT_EQ(feed(Bytes(40, 0x00)), 0);
  }
}

TEST_F(SerialGattExchange, OvershootAndOverflowNeverComplete) {
  const Bytes reply = sim::serialgatt::cardReadReply(sim::serialgatt::defaultCard());
  ex.arm(1313);
  Bytes longer = reply;
  // 1320 bytes make 66 pieces of 20. The count goes from 1300 to 1320 and steps over 1313, so it
  // never equals the expected length.
  longer.insert(longer.end(), 7, 0x06);  // the last notification overshoots 1313
  EXPECT_EQ(feed(longer), 0);

  // A peer that never stops: the buffer stays within its 2048 bytes and a
  // reply can no longer complete, even when counts would line up.
  ex.arm(1313);
  Bytes flood(reply.begin(), reply.begin() + 9);  // a preamble, then no end
  flood.resize(5000, 0x00);
  EXPECT_EQ(feed(flood), 0);
  EXPECT_LE(ex.received().size(), serialgatt::kReceiveBufferSize);
  EXPECT_TRUE(ex.overflowed());
  // The next command starts afresh.
  ex.arm(1313);
  EXPECT_FALSE(ex.overflowed());
  EXPECT_EQ(feed(reply), 1);
}

TEST_F(SerialGattExchange, BytesThatNeverStartAReplyAreNotKept) {
  ex.arm(1313);
  EXPECT_EQ(feed(Bytes(5000, 0x55)), 0);
  // Eight bytes of 0x55 may be the start of a preamble and can be held; the ninth byte has to
  // differ. The 0xA5 bytes below cannot belong to one, so even the held bytes go.
  EXPECT_LT(ex.received().size(), 9u);
  EXPECT_EQ(feed(Bytes(5000, 0xA5)), 0);
  EXPECT_EQ(ex.received().size(), 0u);
}

TEST_F(SerialGattExchange, StrayBytesBeforeTheReplyAreSkipped) {
  const Bytes reply = sim::serialgatt::cardReadReply(sim::serialgatt::defaultCard());
  // The hard cases are eight bytes of 0x55, which run into the reply's own preamble, and a
  // preamble whose ninth byte is 0x05 instead of 0x04.
  const std::vector<Bytes> garbage = {
      {0x00}, {0x13, 0xFF, 0x55, 0x55, 0x7E, 0x04}, Bytes(8, 0x55), {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x05},
      Bytes(100, 0xA5)};
  for (const auto& g : garbage) {
    // The piece sizes split the preamble at different places, so the search has to carry its state
    // from one notification to the next.
    for (std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{20}}) {
      ex.arm(1313);
      Bytes stream = g;
      stream.insert(stream.end(), reply.begin(), reply.end());
      EXPECT_EQ(feed(stream, size), 1) << "garbage " << g.size() << " chunk " << size;
      EXPECT_EQ(Bytes(ex.received().begin(), ex.received().end()), reply);
    }
  }
}

TEST_F(SerialGattExchange, ArmKeepsTheExpectedLengthForZero) {
  ex.arm(18);
  ex.arm(0);  // a command that arms nothing keeps the previous length
  EXPECT_EQ(ex.expectedLength(), 18);
  EXPECT_EQ(ex.receivedCount(), 0);
}

// ---- The card reply ----

Bytes withCrc(Bytes frame) {
  // The length counts from its own first byte, so the checksum sits at 9 + l and 10 + l. Only
  // those two bytes are replaced, which leaves other damage in place.
  const std::size_t l = frame[9] | (frame[10] << 8);
  const Bytes body(frame.begin() + 9, frame.begin() + 9 + static_cast<std::ptrdiff_t>(l));
  const Bytes rebuilt = dc::encodeFrame(Bytes(body.begin() + 5, body.end()), body[2], body[3], body[4]);
  frame[9 + l] = rebuilt[9 + l];
  frame[10 + l] = rebuilt[10 + l];
  return frame;
}

Bytes withCheckByte(Bytes frame) {
  // response from 15; check byte at 15 + 6 + N covers 15 + 5 .. 15 + 5 + N
  const std::size_t n = static_cast<std::size_t>(frame[20] << 8 | frame[21]);
  // An altered length N can point past the end of the frame, and then no check byte is written.
  if (15 + 6 + n < frame.size())
    frame[15 + 6 + n] = records::xorCheckByte(std::span(frame).subspan(20, n + 1));
  // The frame checksum covers the check byte, so it has to be renewed last.
  return withCrc(frame);
}

TEST(SerialGattCardReply, GoodReplyGivesTheId2Dictionary) {
  auto card = sim::serialgatt::defaultCard();
  card.name = "张三";
  card.nationCode = "56";
  const auto d = serialgatt::cardReplyDictionary(sim::serialgatt::cardReadReply(card));
  EXPECT_EQ(d.at("getIdCardInfoStatus"), "0");
  // The name field is 15 characters wide: two are used and 13 spaces remain.
  EXPECT_EQ(d.at("name"), "张三" + std::string(13, ' '));
  EXPECT_EQ(d.at("nation"), "56");
  EXPECT_EQ(d.at("validate"), card.validFrom + "-" + card.validTo);
  EXPECT_EQ(d.at("sex"), "女");
  EXPECT_EQ(d.at("idCardNo"), card.idNumber);
}

TEST(SerialGattCardReply, DamagedRepliesGiveTheFailureForm) {
  const Bytes good = sim::serialgatt::cardReadReply(sim::serialgatt::defaultCard());
  struct Case {
    const char* name;
    std::function<Bytes()> make;
  };
  auto edit = [&](std::size_t at, std::uint8_t value, bool fixCheck, bool fixCrc) {
    // Captures by copy, because the returned function runs after the arguments of edit are gone.
    return [=] {
      Bytes b = good;
      b[at] = value;
      // Renewing the check byte renews the frame checksum too, so fixCrc matters only when
      // fixCheck is false.
      if (fixCheck) return withCheckByte(b);
      if (fixCrc) return withCrc(b);
      return b;
    };
  };
  const std::vector<Case> cases = {
      {"one byte short", [&] { return Bytes(good.begin(), good.end() - 1); }},
      {"one byte long", [&] { Bytes b = good; b.push_back(0x06); return b; }},
      {"empty", [] { return Bytes{}; }},
      {"bad frame CRC", edit(200, good[200] ^ 0x01, false, false)},
      {"bad trailer", edit(1312, 0x07, false, false)},
      {"bad preamble", edit(3, 0x54, false, false)},
      {"frame length field", edit(9, good[9] ^ 0x01, false, true)},
      {"bad check byte", edit(15 + 6 + 1288, good[15 + 6 + 1288] ^ 0x5A, false, true)},
      {"response preamble AA", edit(15, 0xAB, false, true)},
      {"response preamble 96", edit(18, 0x97, true, false)},
      {"status refused", edit(24, 0x41, true, false)},
      {"status byte 7", edit(22, 0x01, true, false)},
      {"length N", edit(21, 0x07, true, false)},
      {"text length", edit(25, 0x00, true, false)},
      {"photo length", edit(28, 0x03, true, false)},
      {"no card reply", [] { return sim::serialgatt::noCardReply(); }},
  };
  for (const auto& c : cases) {
    const auto d = serialgatt::cardReplyDictionary(c.make());
    EXPECT_EQ(d, records::id2FailureDictionary()) << c.name;
  }
}

}  // namespace
