// The simulated RUV/DC readers: "dc" over Bluetooth LE (transparent-UART
// service, an MTU that lets the app's frames pass as single writes) and
// "dc-accessory" as an External Accessory. Both carry the reader's side of
// the decoding-server relay (DcReaderCore).
//
// Settings (a device object's "card" and "fault" keys take precedence):
//   "dc.sim.card"    object of card fields (sim::serialgatt::cardFromJson);
//                    default a fictitious person with a shipped portrait
//   "dc.sim.fault"   "none" (default), "refused", "noCard", "silence",
//                    "corruptedFrame", "dropMidRelay", "notifyOnly" (LE),
//                    "neverOpen" (accessory)
//   "dc.sim.answerDelayMs"  0: the reader acts on each write of the app this
//                    long after it arrives (a reader busy with its cards), in
//                    order; 0 at once
// Device objects: "mtu" (LE, default 64); "protocols" (accessory, default the
// last of the application's declared accessory protocols); "answerDelayMs".
#pragma once

#include <atomic>
#include <memory>

#include <nlohmann/json.hpp>

#include "sim/dc/dc_reader_core.h"
#include "sim/radio/virtual_accessory.h"
#include "sim/radio/sim_radio.h"
#include "sim/radio/virtual_peripheral.h"

namespace sim::dc {

inline constexpr std::size_t kDefaultMtu = 64;  // frames up to 61 bytes in one write

class DcBleReader : public sim::radio::VirtualPeripheral {
 public:
  DcBleReader(sim::radio::PeripheralConfig config, records::Id2Txt card, Fault fault);
  // A reader named `name` at `address` with the default card.
  static std::shared_ptr<DcBleReader> make(const std::string& name, const std::string& address,
                                           Fault fault = Fault::None);
  DcReaderCore& core() { return core_; }
  sim::radio::OptionalError onWrite(const sim::radio::WriteRequest& request) override;
  void setAnswerDelay(platform::Duration delay) { answerDelay_ = delay; }

 private:
  DcReaderCore core_;
  std::atomic<platform::Duration> answerDelay_{platform::Duration::zero()};
};

class DcAccessoryReader : public sim::radio::VirtualAccessory {
 public:
  DcAccessoryReader(sim::radio::AccessoryConfig config, records::Id2Txt card, Fault fault);
  static std::shared_ptr<DcAccessoryReader> make(const std::string& name, const std::string& serial,
                                                 Fault fault = Fault::None);
  DcReaderCore& core() { return core_; }
  void onBytesFromApp(const std::vector<std::uint8_t>& bytes) override;
  void setAnswerDelay(platform::Duration delay) { answerDelay_ = delay; }

 private:
  DcReaderCore core_;
  std::atomic<platform::Duration> answerDelay_{platform::Duration::zero()};
};

// The GATT table and MTU of a DC reader (notifyOnly: no write characteristic).
sim::radio::PeripheralConfig dcReaderConfig(const std::string& name, const std::string& address,
                                            bool notifyOnly);

// Registers the "dc" and "dc-accessory" families with the simulated radio's
// device factory. Idempotent.
void registerDcFamilies();

// The page host's {"host":"dcSimCards"} line: each simulated DC reader on the
// radio (LE readers first, then accessories) with its SIM card and the SIM
// commands that reached it:
// {"dcSimCards": [{"name", "id" (identifier or serial number), "iccid",
//   "issued", "imsi", "smsCentre", "commands": [..]}]}.
nlohmann::ordered_json dcSimCardsReadBack(const sim::radio::SimRadio& radio);

}  // namespace sim::dc
