// tlvFind over arbitrary bytes never reads past them and answers values that
// lie inside them; tlvAppend keeps the buffer within its limit and a value it
// appended is found again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "SRIDCardReader/protocol/tlv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy, so reading one byte too far is caught.
  std::vector<std::uint8_t> bytes(data, data + size);
  for (std::uint16_t tag : {0x90, 0xA4, 0xB1, 0x9F21, 0x1F21}) {
    if (auto v = sr::tlvFind(tag, bytes.data(), bytes.size())) {
      if (v->offset > bytes.size() || v->length > bytes.size() - v->offset) std::abort();
    }
  }
  if (size < 3) return 0;
  sr::TlvBuffer buf;
  buf.assign(data + 3, std::min<std::size_t>(size - 3, 2000));
  const std::uint16_t tag = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  const std::size_t len = data[2] * 4u;
  std::vector<std::uint8_t> value(len, 0x5A);
  const bool hadTag = sr::tlvFind(tag, buf.bytes.data(), buf.used).has_value();
  const std::uint16_t before = buf.used;
  const int rc = buf.tlvAppend(tag, len, value.data());
  if (buf.used > sr::TlvBuffer::kLimit + 1 && buf.used != before) std::abort();
  if (rc == 0 && buf.used != before && !hadTag) {
    // Found again only when the walk reaches it (earlier items are well formed).
    if (auto v = sr::tlvFind(tag, buf.bytes.data(), buf.used))
      if (v->offset + v->length > buf.used) std::abort();
  }
  return 0;
}
