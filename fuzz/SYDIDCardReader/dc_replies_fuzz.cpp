// Reply parsers of the DC adapter and the card message decoding on arbitrary
// bytes: the first two bytes pick module and function.
#include <cstddef>
#include <cstdint>
#include <span>

#include "SYDIDCardReader/dc_card_message.h"
#include "SYDIDCardReader/dc_replies.h"
#include "platform/log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (platform::setLogLevel(platform::LogLevel::Error), true);
  (void)quiet;
  if (size < 2) return 0;
  const std::span<const std::uint8_t> payload(data + 2, size - 2);
  (void)dcreply::parseReply(data[0] % 16, data[1] % 16, payload);
  (void)dcreply::recvReadIdCard(payload);
  if (auto msg = dccard::cardMessageOfPayload(payload)) (void)dccard::decodeCardMessage(*msg);
  (void)dccard::decodeCardMessage(payload);
  return 0;
}
