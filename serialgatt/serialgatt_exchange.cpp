/*
 * Builds command frames, cuts them into pieces for writing, gathers the reply from notifications
 * and turns a finished card reply into card fields. For each command the order is buildFrame, arm,
 * then receive for each notification until it returns true, after which received() holds the
 * reply. The shared Exchange keeps one send and one receive buffer, so the next command overwrites
 * what earlier spans point at. The card reply functions keep no state and test the whole frame
 * again, because receive looks only at the preamble and the count.
 */
#include "serialgatt/serialgatt_exchange.h"

#include <algorithm>
#include <cstring>

#include "SYDIDCardReader/dc_crc16.h"
#include "SYDIDCardReader/dc_frame.h"

namespace serialgatt {

Exchange& Exchange::shared() {
  static Exchange exchange;
  return exchange;
}

std::span<const std::uint8_t> Exchange::buildFrame(std::uint8_t encry, std::uint8_t module,
                                                   std::uint8_t func,
                                                   std::span<const std::uint8_t> data) {
  const std::size_t n = data.size();
  if (n + dc::kFrameOverhead > sendBuffer_.size()) return {};
  std::uint8_t* f = sendBuffer_.data();
  std::memset(f, dc::kPreambleByte, 8);
  f[8] = dc::kPreambleEnd;
  // The length counts its own two bytes, the three header bytes and the data, which is exactly the
  // range the CRC covers. Without data it is 5, so the CRC lands in bytes 14 and 15 and the
  // trailer in byte 16.
  const auto len = static_cast<std::uint16_t>(n + 5);
  f[9] = static_cast<std::uint8_t>(len & 0xFF);
  f[10] = static_cast<std::uint8_t>(len >> 8);
  f[11] = encry;
  f[12] = module;
  f[13] = func;
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (n > 0) std::memcpy(f + 14, data.data(), n);
  const std::uint16_t crc = dc::crc16(0, std::span(f + 9, len));
  f[14 + n] = static_cast<std::uint8_t>(crc & 0xFF);
  f[15 + n] = static_cast<std::uint8_t>(crc >> 8);
  f[16 + n] = dc::kTrailer;
  return std::span(sendBuffer_).first(n + dc::kFrameOverhead);
}

void Exchange::arm(std::int64_t expectedLength) {
  // A length of 0 or less leaves the previous length armed, though the receive buffer is still
  // emptied.
  if (expectedLength > 0) {
    expectedLength_ = static_cast<std::int32_t>(std::min<std::int64_t>(expectedLength, INT32_MAX));
  }
  receiveBuffer_.fill(0);
  receivedCount_ = 0;
  overflowed_ = false;
}

namespace {
// Length of the longest prefix of the preamble that `bytes` starts with.
std::size_t preamblePrefix(std::span<const std::uint8_t> bytes) {
  std::size_t k = 0;
  while (k < bytes.size() && k < dc::kPreambleSize &&
         bytes[k] == (k < 8 ? dc::kPreambleByte : dc::kPreambleEnd))
    ++k;
  return k;
}
}  // namespace

bool Exchange::receive(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || overflowed_) return false;
  const std::size_t count = static_cast<std::size_t>(receivedCount_);
  // Subtracting on this side keeps the comparison from overflowing; receivedCount_ never exceeds
  // the buffer size.
  if (bytes.size() > receiveBuffer_.size() - count) {
    overflowed_ = true;  // the reply is longer than any reply the link waits for
    return false;
  }
  std::copy(bytes.begin(), bytes.end(), receiveBuffer_.begin() + static_cast<std::ptrdiff_t>(count));
  std::size_t total = count + bytes.size();
  if (count < dc::kPreambleSize) {
    // Until a whole preamble is in place, drop whatever cannot begin one.
    std::size_t start = 0;
    // Stops at a whole preamble, or where all remaining bytes are the beginning of one that the
    // next notification may finish. A stray byte followed by three preamble bytes stops at start 1
    // with k = 3, and those three stay. The step is one byte, not k: in nine preamble bytes
    // followed by the end byte, the true start is the second byte.
    while (start < total) {
      const std::size_t k = preamblePrefix(std::span(receiveBuffer_).subspan(start, total - start));
      if (k == dc::kPreambleSize || start + k == total) break;
      ++start;
    }
    if (start > 0) {
      std::memmove(receiveBuffer_.data(), receiveBuffer_.data() + start, total - start);
      std::fill(receiveBuffer_.begin() + static_cast<std::ptrdiff_t>(total - start),
                receiveBuffer_.begin() + static_cast<std::ptrdiff_t>(total), 0);
      total -= start;
    }
  }
  receivedCount_ = static_cast<std::int32_t>(total);
  // Equality, not "at least": with 18 armed and 16 held, a notification of 4 bytes makes 20 and
  // the reply never reports complete.
  return expectedLength_ > 0 && receivedCount_ == expectedLength_;
}

void Exchange::resetForTesting() {
  sendBuffer_.fill(0);
  receiveBuffer_.fill(0);
  receivedCount_ = 0;
  expectedLength_ = 0;
  overflowed_ = false;
}

// The pieces are views into the frame, so its buffer must stay unchanged until they are written. A
// frame of 45 bytes gives 20, 20 and 5; an empty one gives no pieces.
std::vector<std::span<const std::uint8_t>> writeChunks(std::span<const std::uint8_t> frame) {
  std::vector<std::span<const std::uint8_t>> out;
  for (std::size_t at = 0; at < frame.size(); at += kWriteChunk)
    out.push_back(frame.subspan(at, std::min(kWriteChunk, frame.size() - at)));
  return out;
}

std::optional<records::Id2Info> cardReplyId2Info(std::span<const std::uint8_t> reply) {
  if (reply.size() != static_cast<std::size_t>(kCardReplyLength)) return std::nullopt;
  if (!dc::startsWithPreamble(reply) || reply.back() != dc::kTrailer) return std::nullopt;
  // At 1313 bytes only l = 1301 passes. The CRC then covers bytes 9 to 1309 and is stored in 1310
  // and 1311, and the response below is the 1295 bytes from 15 to 1309.
  const std::size_t l = reply[9] | (reply[10] << 8);
  if (l + 12 != reply.size()) return std::nullopt;
  const std::uint16_t crc = dc::crc16(0, reply.subspan(9, l));
  if (crc != (reply[9 + l] | (reply[10 + l] << 8))) return std::nullopt;
  // Data: the reader's status byte, then the security-module response.
  const auto response = reply.subspan(15, l - 5 - 1);
  return records::id2InfoFromSecurityModuleResponse(response, records::ResponseCheck::Full);
}

// A reply that fails its tests and a card that yields no dictionary both end in the same failure
// form, so the caller cannot tell them apart.
records::TextDictionary cardReplyDictionary(std::span<const std::uint8_t> reply) {
  const std::optional<records::Id2Info> info = cardReplyId2Info(reply);
  if (!info) return records::id2FailureDictionary();
  std::optional<records::TextDictionary> d = records::createId2Dictionary(*info);
  return d ? *d : records::id2FailureDictionary();
}

}  // namespace serialgatt
