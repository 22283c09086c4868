// A simulated Serial-GATT reader: a virtual peripheral on the transparent-UART
// service that answers the card-read command with the decoded card in 20-byte
// notifications, and on demand misbehaves in the ways real readers do.
//
// Settings (platform::settings(); a device object's "card" and "fault" keys
// take precedence for that reader):
//   "serialgatt.sim.card"   object of card fields (see cardFromJson); default
//                           a fictitious person
//   "serialgatt.sim.fault"  "none" (default), "noCard", "refused", "short",
//                           "overLong", "badCheckByte", "garbage",
//                           "dropMidReply", "silence"
// Unknown "serialgatt.sim.*" keys, unknown faults and malformed card fields
// are warned about on the log; the defaults then apply.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "SYDIDCardReader/dc_protocol.h"
#include "platform/settings.h"
#include "records/id2txt.h"
#include "sim/radio/virtual_peripheral.h"
#include "sim/serialgatt/card_reply.h"

namespace sim::serialgatt {

enum class Fault {
  None,
  NoCard,        // answers the short no-card response
  Refused,       // the security module's status is not 00 00 90
  Short,         // the reply stops before its end
  OverLong,      // the reply carries bytes beyond its 1313
  BadCheckByte,  // the response's check byte is wrong (frame CRC intact)
  Garbage,       // stray bytes come before the reply frame
  DropMidReply,  // the link goes down half way through the reply
  Silence,       // no answer at all
};

Fault faultFromText(const std::string& text);  // unknown texts: None
const char* toText(Fault fault);

class SerialGattReader : public sim::radio::VirtualPeripheral, private DCProtocolDelegate {
 public:
  SerialGattReader(sim::radio::PeripheralConfig config, records::Id2Txt card, Fault fault = Fault::None);

  // A reader named `name` at `address` holding the default card.
  static std::shared_ptr<SerialGattReader> make(const std::string& name, const std::string& address,
                                                Fault fault = Fault::None);

  void setCard(const records::Id2Txt& card);
  records::Id2Txt card() const;
  void setFault(Fault fault);
  Fault fault() const;
  // Time the reader takes to read the card before it answers (default 300 ms).
  void setReadDuration(platform::Duration d);
  // Card-read commands received so far.
  int readCommands() const;

  // The notifications the current card and fault produce for one read (what
  // onWrite sends; public for tests).
  std::vector<Bytes> replyNotifications() const;

  sim::radio::OptionalError onWrite(const sim::radio::WriteRequest& request) override;

 private:
  void dcProtocolResultModuleFuncError(const std::vector<std::uint8_t>& data, std::uint8_t module,
                                       std::uint8_t func, const DCError* error) override;
  void answerCardRead();

  mutable std::mutex stateMu_;
  records::Id2Txt card_;
  Fault fault_;
  platform::Duration readDuration_ = std::chrono::milliseconds(300);
  int readCommands_ = 0;
  DCProtocol decoder_;  // the reader's side of the link
};

inline constexpr const char* kCardSetting = "serialgatt.sim.card";
inline constexpr const char* kFaultSetting = "serialgatt.sim.fault";

// The reader a device object describes, with the settings' card and fault
// unless the object gives its own.
std::shared_ptr<SerialGattReader> readerFromSpec(const nlohmann::json& spec, platform::Settings& settings);

// Registers the "serialgatt" family with the simulated radio's device
// factory, so a radio built from the settings holds SerialGattReader readers.
// Idempotent.
void registerSerialGattFamily();

}  // namespace sim::serialgatt
