// The SIM card a simulated RUV/DC reader holds, and the reader's answers to
// the handshake and the SIM commands of module 3 (ICCID, blank-card check,
// IMSI write, SMS-centre write). Writes change the card. Faults on demand,
// for every command or for one function: no SIM card, handshake refused, a
// failure status, a reply lost, doubled, of another module, short, or the
// link dropped instead of an answer. Each rule a request broke is kept in
// violations().
//
// Settings (read when the reader is made):
//   "dc.sim.simCard"     {"present": true, "iccid": "89860012345678901234",
//                         "issued": false, "imsi": "", "smsCentre": ""}; a
//                        device object's "simCard" overrides it key by key
//   "dc.sim.simFault"    "none" | "noSim" | "handshakeRefused" | "failStatus" |
//                        "replyLost" | "replyDoubled" | "otherModule" |
//                        "shortReply" | "dropMidCommand"
//   "dc.sim.simFaultFunc" 0  the function the fault hits (0: every command)
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "SYDIDCardReader/dc_protocol.h"

namespace sim::dc {

struct SimCardState {
  bool present = true;
  std::string iccid = "89860012345678901234";
  bool issued = false;
  std::string imsi;
  std::string smsCentre;
};

enum class SimFault {
  None,
  NoSim,             // every SIM command answers status 01
  HandshakeRefused,  // the handshake answers status 01
  FailStatus,        // the command answers status 01
  ReplyLost,         // no answer
  ReplyDoubled,      // the answer twice
  OtherModule,       // the answer under module 5
  ShortReply,        // the answer without its data (the bare status or nothing)
  DropMidCommand,    // the link goes down instead of an answer
};
SimFault simFaultFromText(const std::string& text, bool* known = nullptr);

class DcSimCard {
 public:
  // From the settings above.
  DcSimCard();

  // Sets the keys a "simCard" object names (`where` names it in warnings).
  void applyJson(const nlohmann::json& card, const std::string& where);

  void setState(const SimCardState& state);
  SimCardState state() const;
  void setFault(SimFault fault, std::uint8_t func = 0);
  std::vector<std::string> violations() const;
  int commandsAnswered() const;
  // The commands that reached this card's reader, oldest first (the first
  // kCommandsKept): "handshake", "iccid", "check", "imsi <IMSI>",
  // "smsCentre <number>", or "module <m> func <f>".
  std::vector<std::string> commandsReceived() const;
  static constexpr std::size_t kCommandsKept = 64;

  struct Answer {
    std::vector<std::vector<std::uint8_t>> frames;  // none: lost
    bool drop = false;                              // drop the link instead
  };
  // The answer to one reader frame of a module other than 0x0D.
  Answer answer(std::uint8_t module, std::uint8_t func, const std::vector<std::uint8_t>& data,
                const DCProtocol& codec);

 private:
  void violation(const std::string& what);

  mutable std::mutex mu_;
  SimCardState card_;
  SimFault fault_ = SimFault::None;
  std::uint8_t faultFunc_ = 0;
  std::vector<std::string> violations_;
  std::vector<std::string> commands_;
  int answered_ = 0;
};

}  // namespace sim::dc
