// The reader's side of the server-decoded card read, shared by the simulated
// RUV/DC readers over Bluetooth LE and over an accessory session. It reads
// the app's DC reader frames; on the read start (relay 7E 05 01) it answers
// its hello (status, card flag, serial), and each slice request of the
// decoding server (relay 7E 02 03 [k 6]) with slice k of its card (id2Txt
// and portrait record, 1280 bytes). Every answer is one DC reader frame of
// module 0x0D, func 1 carrying one relay frame.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "SYDIDCardReader/dc_protocol.h"
#include "records/id2txt.h"
#include "sim/dc/dc_sim_card.h"

namespace sim::dc {

using Bytes = std::vector<std::uint8_t>;

enum class Fault {
  None,
  Refused,         // the first step's status is 01
  NoCard,          // no card on the reader: the server answers a failed card
  Silence,         // no answer to the read start
  CorruptedFrame,  // every answer's frame carries a wrong byte (the CRC fails)
  DropMidRelay,    // the link goes down after three answers
  NotifyOnly,      // Bluetooth LE: the service lacks the write characteristic
  NeverOpen,       // accessory: the session's streams never open
};
Fault faultFromText(const std::string& text);  // unknown: None (logged)
const char* toText(Fault fault);

// The shipped portrait record of the default card (1024 bytes).
Bytes defaultPortraitRecord();

class DcReaderCore : private DCProtocolDelegate {
 public:
  static constexpr int kDropAfter = 3;
  using Send = std::function<void(const Bytes& frame)>;
  using Drop = std::function<void()>;

  DcReaderCore(records::Id2Txt card, Fault fault, Send send, Drop drop);

  // Bytes the app wrote.
  void feed(const Bytes& bytes);

  void setCard(const records::Id2Txt& card, Bytes portrait = defaultPortraitRecord());
  void setFault(Fault fault);
  Fault fault() const;
  int readStarts() const;
  int answersSent() const;
  // Bare relay frames the app wrote without the reader's own framing (e.g. a
  // card payload relayed to it): whole, well formed writes, oldest first; the
  // reader's decoder ignores them, these are kept (the first 16).
  std::vector<Bytes> bareRelayFrames() const;
  // The 1280 bytes the reader presents (id2Txt then portrait record).
  Bytes cardBytes() const;
  // The SIM card the reader holds (handshake and module-3 commands).
  DcSimCard& simCard() { return sim_; }

 private:
  void dealReaderResultError(const std::vector<std::uint8_t>& frame, const DCError* error) override;
  void dcProtocolResultModuleFuncError(const std::vector<std::uint8_t>& data, std::uint8_t module,
                                       std::uint8_t func, const DCError* error) override;
  void answer(std::uint8_t func, const Bytes& data);

  mutable std::mutex mu_;
  records::Id2Txt card_;
  Bytes portrait_;
  Fault fault_;
  Send send_;
  Drop drop_;
  int readStarts_ = 0;
  int answers_ = 0;
  std::vector<Bytes> bareRelayFrames_;
  DCProtocol decoder_{std::string()};
  DcSimCard sim_;
};

}  // namespace sim::dc
