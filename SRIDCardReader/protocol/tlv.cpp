/*
 * Walks and builds tag-length-value items in flat byte buffers. nextItem decodes one header and
 * bounds its value; tlvFind and tlvAppend both step through the items with it, moving from the end
 * of one value to the next header.
 */
#include "SRIDCardReader/protocol/tlv.h"

#include <cstring>

namespace sr {

namespace {

struct Item {
  std::uint16_t tag;
  std::size_t valueOffset;
  std::size_t valueLength;
};

// Reads the item at pos. 1 an item, 0 the end of the bytes, -1 a malformed item.
int nextItem(const std::uint8_t* bytes, std::size_t length, std::size_t pos, Item* item) {
  if (pos >= length) return 0;
  std::uint16_t tag = bytes[pos++];
  // For example, 9F 02 has all low five bits set in 9F, so the tag becomes 0x9F02.
  if ((tag & 0x1F) == 0x1F) {
    if (pos >= length) return -1;
    tag = static_cast<std::uint16_t>(tag * 256 + bytes[pos++]);
  }
  if (pos >= length) return -1;
  std::size_t len = bytes[pos++];
  if (len == 0x81) {
    if (pos + 1 > length) return -1;
    len = bytes[pos++];
  } else if (len == 0x82) {
    if (pos + 2 > length) return -1;
    len = static_cast<std::size_t>(bytes[pos]) << 8 | bytes[pos + 1];
    pos += 2;
  } else if (len >= 0x80) {
    return -1;
  }
  // pos is at most length here, so the subtraction cannot wrap.
  if (len > length - pos) return -1;
  *item = {tag, pos, len};
  return 1;
}

}  // namespace

std::optional<TlvValue> tlvFind(std::uint16_t tag, const std::uint8_t* bytes, std::size_t length) {
  if (length > kTlvMaxInput) return std::nullopt;
  std::size_t pos = 0;
  Item item;
  // A malformed item ends the loop just as the end of the bytes does, so the caller gets none in
  // both cases.
  while (nextItem(bytes, length, pos, &item) == 1) {
    if (item.tag == tag) return TlvValue{item.valueOffset, item.valueLength};
    pos = item.valueOffset + item.valueLength;
  }
  return std::nullopt;
}

int TlvBuffer::tlvAppend(std::uint16_t tag, std::size_t length, const std::uint8_t* value) {
  std::size_t pos = 0;
  Item item;
  for (;;) {
    // The whole buffer is walked first, which finds duplicates and refuses to append behind a
    // malformed item.
    const int r = nextItem(bytes.data(), used, pos, &item);
    if (r == 0) break;
    if (r < 0) return -1;
    if (item.tag == tag) return 0;
    pos = item.valueOffset + item.valueLength;
  }
  // A header takes up to 5 bytes, two of tag and three of length, so a sum of 2999 here ends the
  // item at 3000, the array's size.
  if (used + length + 4 > kLimit) return -1;
  std::size_t w = used;
  if ((tag & 0x1F00) == 0x1F00) {
    bytes[w++] = static_cast<std::uint8_t>(tag >> 8);
    bytes[w++] = static_cast<std::uint8_t>(tag);
  } else {
    bytes[w++] = static_cast<std::uint8_t>(tag);
  }
  if (length < 128) {
    bytes[w++] = static_cast<std::uint8_t>(length);
  } else if (length < 256) {
    bytes[w++] = 0x81;
    bytes[w++] = static_cast<std::uint8_t>(length);
  } else {
    bytes[w++] = 0x82;
    bytes[w++] = static_cast<std::uint8_t>(length >> 8);
    bytes[w++] = static_cast<std::uint8_t>(length);
  }
  if (length > 0) std::memcpy(bytes.data() + w, value, length);
  used = static_cast<std::uint16_t>(w + length);
  return 0;
}

int TlvBuffer::assign(const std::uint8_t* data, std::size_t length) {
  // The bytes are not checked as items here; a later tlvAppend walks them and returns -1 if they
  // are malformed.
  if (length > bytes.size()) return -1;
  if (length > 0) std::memcpy(bytes.data(), data, length);
  used = static_cast<std::uint16_t>(length);
  return 0;
}

}  // namespace sr
