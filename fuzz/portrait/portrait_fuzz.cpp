// Arbitrary 1024-byte records into GetBmpByBuff. The first input byte picks
// how the rest becomes a record: as stored bytes, as the prepared body behind
// a valid signature, or as damage XORed onto a valid record, so the fuzzer
// reaches every stage and not only the signature check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "portrait/portrait.h"
#include "tests/portrait/decoder_support.h"

namespace {

const std::vector<std::uint8_t>& ValidRecord(int which) {
  static const std::vector<std::uint8_t> records[] = {
      portrait_test::NoisyRecord(1, 1, 3), portrait_test::NoisyRecord(2, 2, 3),
      portrait_test::NoisyRecord(3, 3, 5), portrait_test::NoisyRecord(4, 1, 0)};
  return records[which & 3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<std::uint8_t> input(1 + portrait::kRecordSize, 0);
  std::uint8_t* record = input.data() + 1;
  const std::uint8_t mode = data[0];
  const std::uint8_t* rest = data + 1;
  const std::size_t n = size - 1;
  switch (mode % 3) {
    case 0:  // stored bytes as given
      std::memcpy(record, rest, n < portrait::kRecordSize ? n : portrait::kRecordSize);
      break;
    case 1: {  // prepared body (flags byte first) behind a valid signature
      record[0] = 0x57;
      record[1] = 0x4C;
      record[2] = 0x66;
      record[6] = 0x32;
      for (std::size_t i = 0; i + 10 < portrait::kRecordSize; ++i) {
        record[10 + i] = static_cast<std::uint8_t>((i < n ? rest[i] : 0) ^ portrait::kRecordMask);
      }
      break;
    }
    default: {  // a valid record with the input XORed onto it
      const std::vector<std::uint8_t>& valid = ValidRecord(mode >> 2);
      std::memcpy(record, valid.data(), portrait::kRecordSize);
      const std::size_t offset = 10 + ((mode >> 4) * 16);
      for (std::size_t i = 0; i < n && offset + i < portrait::kRecordSize; ++i) record[offset + i] ^= rest[i];
      break;
    }
  }
  std::vector<std::uint8_t> output(portrait::kBmpSize, 0xCD);
  const std::int32_t result = portrait::GetBmpByBuff(input.data(), output.data());
  if (result == 0) {
    for (std::uint8_t b : output) {
      if (b != 0xCD) std::abort();  // a refused record must leave the output alone
    }
  } else if (result != static_cast<std::int32_t>(portrait::kBmpSize) || output[0] != 'B' ||
             output[1] != 'M') {
    std::abort();
  }
  return 0;
}
