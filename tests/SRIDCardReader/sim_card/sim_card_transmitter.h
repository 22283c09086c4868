// A CardTransmitter over the simulated SIM card, standing in for the session
// driver's APDU exchange (which also refuses an APDU longer than its 0x12
// command holds, 293 bytes).
#pragma once

#include <memory>

#include "SRIDCardReader/sim_card/sim_card_reader.h"
#include "sim/sr/sim_card.h"

namespace sr::test {

class SimCardTransmitter : public CardTransmitter {
 public:
  explicit SimCardTransmitter(sim::sr::SimCard& card) : card_(card) {}
  int cardTransmit(std::span<const std::uint8_t> apdu, Bytes& reply) override {
    if (apdu.size() > 293) return -3;
    auto r = card_.transmit(apdu);
    if (!r) return -3;
    reply = *r;
    return 0;
  }

 private:
  sim::sr::SimCard& card_;
};

}  // namespace sr::test
