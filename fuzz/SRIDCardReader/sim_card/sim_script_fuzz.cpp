// Any text as a SIM script and as hexadecimal text: the one hex rule and the
// script runner against the simulated card never crash or read out of
// bounds, and what the hex rule accepts converts back to the same digits.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "SRIDCardReader/codec/hex_util.h"
#include "SRIDCardReader/sim_card/sim_card_reader.h"
#include "platform/log.h"
#include "sim/sr/sim_card.h"

namespace {

class CardTransmitter : public sr::CardTransmitter {
 public:
  explicit CardTransmitter(sim::sr::SimCard& card) : card_(card) {}
  int cardTransmit(std::span<const std::uint8_t> apdu, sr::Bytes& reply) override {
    if (apdu.size() > 293) return -3;
    auto r = card_.transmit(apdu);
    if (!r) return -3;
    reply = *r;
    return 0;
  }

 private:
  sim::sr::SimCard& card_;
};

std::string upperNoBlanks(std::string_view t) {
  std::string out;
  for (char c : t)
    if (c != ' ') out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::setLogLevel(platform::LogLevel::Off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto bytes = sr::hexStringToByte(text)) {
    const std::string back = sr::HexUtil::bytesToHexStringOffsetLength(*bytes, 0, static_cast<std::int32_t>(bytes->size()));
    if (upperNoBlanks(back) != upperNoBlanks(text)) std::abort();
  }

  sim::sr::SimCard card;
  card.powerOn();
  auto transmitter = std::make_shared<CardTransmitter>(card);
  sr::SimCardReader reader;
  reader.setMyReader(transmitter);
  const auto run = reader.runScript(text);
  if (run.outcome == sr::SimCardReader::ScriptRun::Outcome::Passed && card.apduCount() > size) std::abort();
  (void)card.decode();
  return 0;
}
