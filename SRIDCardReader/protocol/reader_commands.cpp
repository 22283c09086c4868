/*
 * Builds request frames for the reader and extracts the data from its replies, without keeping any
 * state between calls.
 */
#include "SRIDCardReader/protocol/reader_commands.h"

namespace sr {

Bytes srCommand(std::uint8_t c) { return Bytes{0x55, 0xAA, 0x02, 0x00, c, 0x00, c}; }

Bytes apduRequest(const std::uint8_t* apdu, std::size_t n) {
  if (n > kMaxApdu) return {};
  Bytes out;
  out.reserve(n + 7);
  out.insert(out.end(), {0x55, 0xAA, static_cast<std::uint8_t>((n + 2) & 0xFF),
                         static_cast<std::uint8_t>((n + 2) >> 8), cmd::kTransmit, 0x00});
  out.insert(out.end(), apdu, apdu + n);
  std::uint8_t check = 0;
  // Starting at 4 leaves the 55 AA and the length out of the check: for 00 84 00 00 08 it is 12 ^
  // 84 ^ 08 = 9E.
  for (std::size_t i = 4; i < out.size(); ++i) check ^= out[i];
  out.push_back(check);
  return out;
}

Bytes typeRequest(std::uint8_t type) { return Bytes{type, 0x00, 0x00, 0x05, 0x00}; }

Bytes replyData(const std::uint8_t* reply, std::size_t length) {
  if (length < 7) return {};
  return Bytes(reply + 6, reply + length - 1);
}

}  // namespace sr
