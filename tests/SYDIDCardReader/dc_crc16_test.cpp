/*
 * Checks the table-driven CRC and its pointer-and-length wrapper in two ways: against fixed
 * results, and against a bitwise reference over random blocks and seeds. The reference shares no
 * code with the tested routines, so a wrong table entry cannot hide in both. Empty, negative and
 * null inputs are pinned to returning the seed.
 */
#include <gtest/gtest.h>

#include <random>

#include "SYDIDCardReader/dc_crc16.h"
#include "SYDIDCardReader/dc_protocol.h"
#include "dc_test_support.h"

namespace {

// Bit-at-a-time CRC-16/XMODEM as an independent reference.
std::uint16_t referenceCrc(std::uint16_t reg, const Bytes& data) {
  for (std::uint8_t b : data) {
    // The byte enters at the top of the register, so the loop below handles its highest bit first.
    reg ^= static_cast<std::uint16_t>(b << 8);
    for (int k = 0; k < 8; ++k) reg = (reg & 0x8000) ? static_cast<std::uint16_t>((reg << 1) ^ 0x1021)
                                                     : static_cast<std::uint16_t>(reg << 1);
  }
  return reg;
}

TEST(SYDIDCardReaderCrc, KnownValues) {
  const Bytes check{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(DCProtocol::CalcCrc16PInDataNInLen(0, check.data(), 9), 0x31C3);
  const Bytes handshakeBody = hexBytes("06 00 00 00 01 53");
  EXPECT_EQ(DCProtocol::CalcCrc16PInDataNInLen(0, handshakeBody.data(), 6), 0xD446);
  // No bytes (or a nonsensical length) leave the seed unchanged.
  EXPECT_EQ(DCProtocol::CalcCrc16PInDataNInLen(0x1234, check.data(), 0), 0x1234);
  // The seed is passed as a signed value, but -1 comes back as 65535, not as a negative number.
  EXPECT_EQ(DCProtocol::CalcCrc16PInDataNInLen(-1, check.data(), -5), 0xFFFF);
  EXPECT_EQ(DCProtocol::CalcCrc16PInDataNInLen(7, nullptr, 4), 7);
}

TEST(SYDIDCardReaderCrc, TableMatchesBitwiseReferenceForAnySeed) {
  std::mt19937 rng(4242);
  for (int round = 0; round < 200; ++round) {
    // Lengths run from 0 to 299, so an empty block can occur too.
    Bytes data(rng() % 300);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const auto seed = static_cast<std::uint16_t>(rng());
    ASSERT_EQ(dc::crc16(seed, data), referenceCrc(seed, data)) << "round " << round;
    // The cast keeps the bits: seed 0x8001 is passed as -32767 and must give the same CRC.
    ASSERT_EQ(DCProtocol::CalcCrc16PInDataNInLen(static_cast<std::int16_t>(seed), data.data(),
                                                 static_cast<int>(data.size())),
              referenceCrc(seed, data));
  }
}

}  // namespace
