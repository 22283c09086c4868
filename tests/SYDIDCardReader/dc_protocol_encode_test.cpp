/*
 * Checks the reader's frame layout in both directions against literal byte sequences. Each table
 * entry is encoded and compared, then its stored frame is fed to a fresh decoder in several chunk
 * sizes while a Recorder collects the reports. Because the expected frames are literals, a layout
 * change made alike in encoder and decoder still fails here. Two further tests cover the length
 * field's upper limit and the encoding call whose caller supplies the CRC and trailer.
 */
#include <gtest/gtest.h>

#include "SYDIDCardReader/dc_protocol.h"
#include "dc_test_support.h"

namespace {

// The frame holds nine preamble bytes, length L low byte first, a byte that is 00 here, module,
// func, data, CRC low byte first and 06. L counts itself through the data, so 8 data bytes give 8
// + 5 = 13 = 0D.
struct Vector {
  const char* name;
  Bytes data;
  std::uint8_t module;
  std::uint8_t func;
  Bytes frame;
};

void PrintTo(const Vector& v, std::ostream* os) { *os << v.name; }

const std::vector<Vector>& vectors() {
  static const std::vector<Vector> v = {
      {"handshake", {0x53}, 0x00, 0x01,
       hexBytes("55 55 55 55 55 55 55 55 04 06 00 00 00 01 53 46 D4 06")},
      {"iccid", {}, 0x03, 0x0F, hexBytes("55 55 55 55 55 55 55 55 04 05 00 00 03 0F EB 87 06")},
      {"relay start", hexBytes("7E 05 01 00 00 75 8B 7F"), 0x0D, 0x01,
       hexBytes("55 55 55 55 55 55 55 55 04 0D 00 00 0D 01 7E 05 01 00 00 75 8B 7F 74 41 06")},
  };
  return v;
}

class SYDIDCardReaderEncode : public ::testing::TestWithParam<Vector> {};

TEST_P(SYDIDCardReaderEncode, BuildsTheWorkedFrame) {
  const Vector& v = GetParam();
  DCProtocol p;
  EXPECT_EQ(p.encodeEncryModuleFunc(v.data, 0, v.module, v.func), v.frame);
}

TEST_P(SYDIDCardReaderEncode, DecodesTheWorkedFrameWholeAndInAnyChunking) {
  const Vector& v = GetParam();
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{20}, v.frame.size()}) {
    DCProtocol p;
    Recorder rec;
    p.setDelegate(&rec);
    for (std::size_t at = 0; at < v.frame.size(); at += chunk) {
      ASSERT_TRUE(rec.frames.empty() && rec.relays.empty()) << "reported before the last byte";
      const std::size_t n = std::min(chunk, v.frame.size() - at);
      p.decode(std::span(v.frame).subspan(at, n));
    }
    // Module 0x0D data is reported as a relay frame, cut by its own length: bytes 3 and 4 are 00
    // 00, so 0 + 8 takes all eight bytes.
    if (v.module == 0x0D) {
      EXPECT_TRUE(rec.frames.empty());
      ASSERT_EQ(rec.relays.size(), 1u) << "chunk " << chunk;
      EXPECT_EQ(rec.relays[0], v.data);
    } else {
      ASSERT_EQ(rec.frames.size(), 1u) << "chunk " << chunk;
      EXPECT_EQ(rec.frames[0], (Reported{v.module, v.func, v.data}));
    }
    EXPECT_TRUE(p.bufferData().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(WorkedFrames, SYDIDCardReaderEncode, ::testing::ValuesIn(vectors()),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           // GoogleTest allows no spaces in parameter names, so "relay start"
                           // becomes "relay_start".
                           for (auto& c : n) if (c == ' ') c = '_';
                           return n;
                         });

TEST(SYDIDCardReaderEncodeMisc, LargeDataAndOversizedData) {
  DCProtocol p;
  Bytes data(1296, 0xA5);
  const Bytes f = p.encodeEncryModuleFunc(data, 0, 0x0A, 0x04);
  ASSERT_EQ(f.size(), 1313u);  // the Serial-GATT card-read reply size
  EXPECT_EQ(f[9], 0x15);       // L = 1301 = 0x0515
  EXPECT_EQ(f[10], 0x05);
  EXPECT_EQ(f.back(), 0x06);
  // Data whose length cannot be carried by the u16 length field is refused.
  EXPECT_TRUE(p.encodeEncryModuleFunc(Bytes(0xFFFF - 4), 0, 0, 0).empty());
  // The largest size that fits: 65530 + 5 gives L = 0xFFFF, while one byte more would need
  // 0x10000.
  EXPECT_EQ(p.encodeEncryModuleFunc(Bytes(0xFFFF - 5), 0, 0, 0).size(), 0xFFFFu + 12);
}

TEST(SYDIDCardReaderEncodeMisc, ReceiptPrintFramesTheCallersTailUnchanged) {
  DCProtocol p;
  // 135 bytes of content, then that frame's own CRC and trailer.
  Bytes content(135);
  for (std::size_t k = 0; k < content.size(); ++k) content[k] = static_cast<std::uint8_t>(k * 7);
  Bytes tail = content;
  const Bytes head = hexBytes("8C 00 00 06 0B");
  // The CRC covers L = 5 + 135 = 140 bytes, starting at the length field and leaving out the
  // preamble.
  const std::uint16_t crc =
      DCProtocol::CalcCrc16PInDataNInLen(0, cat({head, content}).data(), 140);
  tail.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  tail.push_back(static_cast<std::uint8_t>(crc >> 8));
  tail.push_back(0x06);
  const Bytes f = p.encodeToPrintEncryModuleFunc(tail, 0, 0x06, 0x0B);
  ASSERT_EQ(f.size(), 152u);
  EXPECT_EQ(f, cat({hexBytes("55 55 55 55 55 55 55 55 04"), head, tail}));
  // With a correct tail the result is a well-formed frame the decoder accepts.
  Recorder rec;
  p.setDelegate(&rec);
  p.decode(f);
  ASSERT_EQ(rec.frames.size(), 1u);
  EXPECT_EQ(rec.frames[0], (Reported{0x06, 0x0B, content}));
}

}  // namespace
