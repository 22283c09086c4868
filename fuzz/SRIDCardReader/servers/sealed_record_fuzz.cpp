// The F2/F4 opener: arbitrary bytes as a sealed block, then as the SAM card
// record (opened or, when unopenable, as received). Never past the input;
// whatever opens seals and opens again to the same plain text.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "SRIDCardReader/servers/sam_card_record.h"
#include "SRIDCardReader/servers/sealed_block.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const sr::LoginKey key = {0x9F, 0x17, 0xB4, 0xE2, 0xC8, 0x0A, 0x6D, 0x35,
                                   0xF1, 0xE9, 0x4B, 0x7C, 0x02, 0xA8, 0xD6, 0xF3};
  const std::span<const std::uint8_t> in(data, size);
  auto plain = sr::openSealedBlock(key, in);
  if (plain) {
    if (plain->size() + 4 > size) std::abort();
    auto again = sr::sealBlock(key, *plain);
    if (!again || sr::openSealedBlock(key, *again) != plain) std::abort();
  }
  const sr::Bytes record = plain ? *plain : sr::Bytes(in.begin(), in.end());
  if (auto r = sr::parseSamCardRecord(record)) {
    if (r->text.size() != 256 || r->portrait.size() + 262 > record.size()) std::abort();
    (void)sr::samCardText(*r);
  }
  return 0;
}
