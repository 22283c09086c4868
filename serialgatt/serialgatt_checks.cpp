/*
 * Tests framed replies from their bytes alone and converts bytes to hexadecimal text and back. The
 * four frame checks run in the same order: marker bytes, then the length field against the real
 * size, then the check value. They return the code of the first stage that fails. The order
 * matters, because each stage proves that the bytes the next one reads exist.
 */
#include "serialgatt/serialgatt_checks.h"

#include "SYDIDCardReader/dc_crc16.h"

namespace serialgatt {
namespace {

std::uint8_t xorOf(std::span<const std::uint8_t> bytes) {
  std::uint8_t x = 0;
  for (std::uint8_t b : bytes) x ^= b;
  return x;
}

std::size_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::size_t>(b[at] << 8 | b[at + 1]);
}

}  // namespace

std::int64_t recvVornelCheck(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  if (n < 9 || b[0] != 0x55 || b[8] != 0x04 || b[n - 1] != 0x06) return kCheckHeadError;
  if (n < 11 || n != 12 + static_cast<std::size_t>(b[9] | b[10] << 8)) return kCheckLengthError;
  // n is at least 12 here, so n - 12 cannot wrap. With a length field of 5, n is 17: the CRC
  // covers bytes 9 to 13 and is stored low byte first in bytes 14 and 15.
  const std::uint16_t crc = dc::crc16(0, b.subspan(9, n - 12));
  if (b[n - 3] != (crc & 0xFF) || b[n - 2] != (crc >> 8)) return kCheckCheckError;
  return kCheckGood;
}

std::int64_t recvId2Check(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  if (n < 5 || b[0] != 0xAA || b[1] != 0xAA || b[2] != 0xAA || b[3] != 0x96 ||
      (b[4] != 0x69 && b[4] != 0x0A))
    return kCheckHeadError;
  // N includes the check byte: N = 4 means 11 bytes, and bytes 5 to 9, length field included, must
  // XOR to byte 10.
  if (n < 7 || n != 7 + be16(b, 5)) return kCheckLengthError;
  if (xorOf(b.subspan(5, n - 6)) != b[n - 1]) return kCheckCheckError;
  return kCheckGood;
}

std::int64_t recvTelcomCheck(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  if (n < 5 || b[0] != 0x53 || b[1] != 0x44 || b[2] != 0x73 || b[3] != 0x45 || b[4] != 0x73)
    return kCheckHeadError;
  // N leaves out the check byte, hence 8 and not 7: N = 2 means 10 bytes, with the XOR of bytes 5
  // to 8 in byte 9.
  if (n < 7 || n != 8 + be16(b, 5)) return kCheckLengthError;
  if (xorOf(b.subspan(5, n - 6)) != b[n - 1]) return kCheckCheckError;
  return kCheckGood;
}

std::int64_t recvCheck(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  if (n < 2 || b[0] != 0x02 || b[n - 1] != 0x03) return kCheckHeadError;
  if (n < 3 || n != 5 + be16(b, 1)) return kCheckLengthError;
  // The XOR skips the length field here. With N = 0 it runs over nothing, so the check byte must
  // be 0.
  if (xorOf(b.subspan(3, n - 5)) != b[n - 2]) return kCheckCheckError;
  return kCheckGood;
}

bool checkId2Data(std::span<const std::uint8_t> b) {
  if (b.empty()) return false;
  return xorOf(b.first(b.size() - 1)) == b.back();
}

std::string bytesToHexString(std::span<const std::uint8_t> bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::vector<std::uint8_t> hexStringToBytes(const std::string& text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = digit(text[i]);
    const int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

// The cast drops what the left shift pushes above 16 bits: 0x1234 gives 0x123400 | 0x12, cut to
// 0x3412.
std::uint16_t swap(std::uint16_t value) {
  return static_cast<std::uint16_t>((value << 8) | (value >> 8));
}

}  // namespace serialgatt
