// The SIM operations against a card stand-in whose replies are the fuzz
// input: each reply is a length byte and that many bytes (0xFF: the exchange
// fails), and the exchange fails once the input is used up. No operation may
// crash, read outside a reply or loop without end.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "SRIDCardReader/sim_card/sim_card_builders.h"
#include "SRIDCardReader/sim_card/sim_card_dialogues.h"
#include "SRIDCardReader/sim_card/sim_card_reader.h"
#include "SRIDCardReader/sim_card/sim_operations.h"
#include "platform/log.h"

namespace {

// Replays the input as card replies. It keeps a pointer into the fuzzer's buffer, not a copy, so
// it must not outlive the run that made it.
class FuzzCard : public sr::CardTransmitter {
 public:
  FuzzCard(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  int cardTransmit(std::span<const std::uint8_t>, sr::Bytes& reply) override {
    // Counted before the end-of-input test, so an operation that keeps retrying after failed
    // exchanges is caught too.
    if (++calls_ > 4096) std::abort();  // every operation sends a bounded number of APDUs
    if (pos_ >= size_) return -3;
    const std::size_t n = data_[pos_++];
    if (n == 0xFF) return -3;
    // A length beyond the remaining input is cut short: 05 90 00 at the end gives the two-byte
    // reply 90 00. A length of 0 is a successful exchange with an empty reply.
    const std::size_t take = std::min(n, size_ - pos_);
    reply.assign(data_ + pos_, data_ + pos_ + take);
    pos_ += take;
    return 0;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::size_t calls_ = 0;
};

// The reader opens and powers on; the card answers fuzz bytes.
class FuzzSlot : public sr::SimCardSlot {
 public:
  explicit FuzzSlot(std::shared_ptr<FuzzCard> card) : card_(std::move(card)) {}
  bool isReaderConnected() override { return true; }
  bool connectStatus() override { return true; }
  int openReader() override { return 0; }
  int cardPoweron() override { return 0; }
  void cardPoweroff() override {}
  // Hands out the same card each time, so a flow that asks again continues at the current reply
  // position.
  std::shared_ptr<sr::CardTransmitter> transmitter() override { return card_; }
  void setImsi(const std::string& imsi) override { imsi_ = imsi; }
  std::string imsi() override { return imsi_; }
  void renewIdReadCardInfo() override {}

 private:
  std::shared_ptr<FuzzCard> card_;
  std::string imsi_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::setLogLevel(platform::LogLevel::Off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  // A one-byte input leaves the card no replies, so its first exchange fails.
  auto card = std::make_shared<FuzzCard>(data + 1, size - 1);
  // The script and the numbers passed below are fixed; only the selector and the card's replies
  // vary.
  const std::string script = *sr::smsCentreScript("13800100500");
  sr::SimCardReader reader;
  FuzzSlot slot(card);
  std::shared_ptr<sr::SRIDReadCardInfo> record;
  int reports = 0;
  auto recordReport = [&](std::shared_ptr<sr::SRIDReadCardInfo>, const std::string&) { ++reports; };
  auto textReport = [&](const std::string&, const std::string&) { ++reports; };
  // Bit 7 gives cases 1 and 16 a second variant while the remainder stays the same: 1 and 141 both
  // reach case 1, but only 141 sets the flag.
  switch (selector % 20) {
    case 0: {
      const std::string iccid = sr::queryUsimNo(*card);
      // The answer is either the failure text "-1" or exactly 20 characters, whatever the card
      // replied.
      if (iccid != "-1" && iccid.size() != 20) std::abort();
      break;
    }
    case 1: {
      const auto q = sr::queryImsi(*card, selector & 0x80);
      if (q.code != "0" && q.code != "-1" && q.code != "-2") std::abort();
      if (q.imsi && q.imsi->size() != 15) std::abort();
      break;
    }
    case 2: (void)sr::personaliseCard(*card, script, "89990000000000012345", "460001234567890", "13912345678"); break;
    // Same call as case 2 but with an empty last argument, to cover that branch of the input.
    case 3: (void)sr::personaliseCard(*card, script, "89990000000000012345", "460001234567890", ""); break;
    case 4: (void)sr::readMobileCardSNDialogue(*card); break;
    case 5: (void)sr::readMobileCardSNKxDialogue(*card); break;
    case 6: (void)sr::readMobileCardInfoDialogue(*card); break;
    case 7: {
      const auto r = sr::readCardMSGNumberDialogue(*card);
      // The length is checked only for code "1"; with other codes the text may be anything.
      if (r.code == "1" && r.text.size() != 11) std::abort();
      break;
    }
    case 8: {
      const auto r = sr::readPhoneNumberDialogue(*card);
      if (r.code == "1" && r.text.size() != 11) std::abort();
      break;
    }
    case 9: (void)sr::writeMobileCardDialogue(*card, std::string(230, '0')); break;
    case 10: (void)reader.writeIMSIReader("460001234567890", card); break;
    case 11: (void)reader.writeSMSReader("13800100500", card); break;
    case 12: (void)sr::execOneOrderSimCardNo(*card, "A0A40000023F00"); break;
    case 13: sr::readSimICCIDFlow(slot, recordReport); break;
    case 14: sr::writeSimCardFlow(slot, reader, std::string("460001234567890"), std::string("13800100500"), recordReport); break;
    case 15: sr::readSimICCIDIMSIFlow(slot, recordReport); break;
    // This flow and insertCardFlow return their result and take no report callback, so the count
    // is raised by hand to satisfy the check after the switch.
    case 16: (void)sr::readCardInfoFlow(slot, record, selector & 0x80 ? "2" : "3"); ++reports; break;
    case 17: (void)sr::insertCardFlow(slot, script, "89990000000000012345", std::string("460001234567890"), std::string("13912345678")); ++reports; break;
    case 18: sr::readPhoneNumberFlow(slot, textReport); break;
    case 19: sr::writeMobileCardFlow(slot, std::string(230, '0'), textReport); break;
  }
  // Cases 0 to 12 take no report and are exempt. For the flows the count is read straight after
  // the call, so the report must arrive before the flow returns; none or two both abort.
  if (selector % 20 >= 13 && reports != 1) std::abort();  // one report per operation
  return 0;
}
