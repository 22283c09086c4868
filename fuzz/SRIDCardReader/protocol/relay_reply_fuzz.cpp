// The relay's reply handling with the session decryption: any reply of the
// reader, in each class, answers 0, -1 or -3 without writing past the caller's
// buffer; a success hands back no more than the reply's payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "SRIDCardReader/protocol/btreader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int cls = data[0] % 3;
  const std::size_t capacity = data[1] * 12u;
  std::vector<std::uint8_t> reply(data + 2, data + size);
  std::vector<std::uint8_t> response(capacity);
  sr::SessionKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 37);
  std::uint16_t len = 0xFFFF;
  const int rc = sr::relayReply(cls, key, reply.data(), reply.size(), response, &len);
  if (rc != 0 && rc != -1 && rc != -3) std::abort();
  if (rc == 0 && (len > capacity || len + 5u > reply.size())) std::abort();
  return 0;
}
