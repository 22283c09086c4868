// The simulated SR reader module: a virtual peripheral on the simulated radio
// that plays the reader's Bluetooth module. It offers the full
// transparent-UART service (notify, write, connection-parameter and air-patch
// characteristics) and all eight Device Information characteristics, answers
// the vendor commands (MP enable 03, credit request 24, memory read 08 and
// write 09, name change 0B), grants credits, models the link's capacity and
// passes written bytes, in order, to the reader behind it (reader_behind.h).
//
// Link capacity: a connection event every connectionInterval takes up to
// packetsPerEvent writes from the link queue (an acknowledged write longer
// than MTU - 3 takes one packet per MTU - 3 bytes), so the link carries
// packetsPerEvent x (MTU - 3) bytes per interval. A write beyond that waits
// for a later event; an acknowledged write is answered at the event that
// takes it; each event returns, as one credit event, the credits for the
// unacknowledged writes it took.
//
// Violations it records: an unacknowledged write to the transparent write
// characteristic while the phone holds no credit, and (with
// expectSequence) bytes lost or out of order. Oversized writes are the
// simulated radio's own rule.
//
// Settings (platform::settings(), each overridable per device in the device
// object of "bluetooth.sim.devices" under the same name without the prefix):
//   sim.sr.mtu 185, sim.sr.credits 8, sim.sr.connectionIntervalMs 7.5,
//   sim.sr.packetsPerEvent 4, sim.sr.manufacturer "Zizar Radio Works",
//   sim.sr.modelNumber "ZR-5050", sim.sr.serialNumber "ZR50500001",
//   sim.sr.hardwareRevision "5050_SPP", sim.sr.firmwareRevision "2023020",
//   sim.sr.softwareRevision "1.0", sim.sr.memoryValue 23 (0x0017),
//   sim.sr.connectionParameterBusyReads 1,
//   faults: sim.sr.noAirPatch false, sim.sr.silent false, sim.sr.dropAt ""
//   ("discovery" | "burst"), sim.sr.dropAfterBytes 0, sim.sr.garble ""
//   ("status" | "code" | "short" | "long"), sim.sr.zeroCredits false,
//   sim.sr.refuseCredits false, sim.sr.starveCredits false,
//   sim.sr.writeErrors 0, sim.sr.eventsBeforeResponse false,
//   sim.sr.expectSequence false.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/settings.h"
#include "sim/radio/sim_radio.h"
#include "sim/radio/virtual_peripheral.h"
#include "sim/sr/reader_behind.h"

namespace sim::sr {

enum class Garble { None, Status, Code, Short, Long };
enum class DropAt { None, Discovery, Burst };

struct ModuleSettings {
  std::string name = "SR-Reader-0001";
  std::string address = "5A:52:00:00:00:01";
  std::size_t mtu = 185;
  unsigned credits = 8;
  platform::Duration connectionInterval = std::chrono::microseconds(7500);
  unsigned packetsPerEvent = 4;
  std::string manufacturer = "Zizar Radio Works";
  std::string modelNumber = "ZR-5050";
  std::string serialNumber = "ZR50500001";
  std::string hardwareRevision = "5050_SPP";
  std::string firmwareRevision = "2023020";
  std::string softwareRevision = "1.0";
  std::uint16_t memoryValue = 0x0017;
  int connectionParameterBusyReads = 1;
  // Faults.
  bool noAirPatch = false;
  bool silent = false;  // no vendor event at all
  DropAt dropAt = DropAt::None;
  std::uint64_t dropAfterBytes = 0;  // DropAt::Burst: once the link has taken this many
  Garble garble = Garble::None;      // every vendor event
  bool zeroCredits = false;          // a zero-credit event before each credit return
  bool refuseCredits = false;        // the credit request answered 01 24
  bool starveCredits = false;        // credits taken are never returned
  int writeErrors = 0;               // acknowledged data writes answered with an error
  bool eventsBeforeResponse = false;
  bool expectSequence = false;       // written bytes must count 0, 1, ... (mod 251)
};

// Reads the settings (registering their defaults), then the device object's
// overrides; wrong-typed or unknown keys are logged.
ModuleSettings moduleSettingsFromJson(const nlohmann::json& spec,
                                      platform::Settings& settings = platform::settings());

struct Violation {
  std::string kind;  // "write without credit", "bytes lost or out of order"
  std::string detail;
};

struct LinkStats {
  std::uint64_t bytesTaken = 0;    // data bytes the link carried to the reader
  std::uint64_t packetsTaken = 0;
  std::uint64_t busyEvents = 0;    // connection events that took at least one packet
  std::uint64_t creditsReturned = 0;
  platform::TimePoint firstTake{};  // events of the first and the last packet taken
  platform::TimePoint lastTake{};
};

class SrModule : public sim::radio::VirtualPeripheral, private ReaderLink {
 public:
  explicit SrModule(ModuleSettings settings);
  ~SrModule() override;

  const ModuleSettings& settings() const { return settings_; }
  // The reader behind the module (default: a ScriptedResponder).
  void setReader(std::shared_ptr<ReaderBehind> reader);
  std::shared_ptr<ReaderBehind> reader() const;
  // The default reader, when it is the one in place.
  std::shared_ptr<ScriptedResponder> responder() const;

  // Faults set at run time (tests).
  void setGarble(Garble garble);
  void setZeroCredits(bool on);
  void setStarveCredits(bool on);
  void setSilent(bool on);
  void setWriteErrors(int count);
  void setDropAfterBytes(std::uint64_t bytes);  // 0: never
  void setMemoryValue(std::uint16_t value);
  // Grants credits now (an unsolicited credit event).
  void grantCredits(std::uint8_t credits);
  // Back to the state the module was made in (memory, name, connection
  // parameters, faults, counters, logs, writes() and violations), its link as
  // just connected: nothing queued, connection events counted from now, and
  // no credit granted (creditsGranted: the credits of its answer to a credit
  // request are with the phone, as after a new connection's set-up). Timers
  // of the link before are dropped. The reader behind it is kept and hears a
  // disconnect and a connect.
  void restart(bool creditsGranted = false);

  // Observation.
  std::vector<Violation> violations() const;
  LinkStats linkStats() const;
  void resetLinkStats();
  unsigned creditsHeldByPhone() const;
  std::size_t queuedPackets() const;
  std::uint16_t memory(std::uint16_t address) const;
  std::string advertisedName() const;
  std::vector<Bytes> vendorCommands() const;  // air-patch writes, in order
  int connectionParameterReads() const;

  // sim::radio::VirtualPeripheral
  sim::radio::OptionalError onWrite(const sim::radio::WriteRequest& request) override;
  sim::radio::OptionalError onRead(sim::radio::CentralId central, const sim::radio::Uuid& characteristic,
                                   Bytes& value) override;
  void onConnect(sim::radio::CentralId central) override;
  void onDisconnect(sim::radio::CentralId central) override;

 private:
  struct Packet {
    Bytes bytes;
    unsigned packets;  // link packets it needs
    unsigned left;     // packets still to take
    bool acknowledged;
  };
  // ReaderLink
  void reply(const Bytes& bytes) override;
  void after(platform::Duration delay, std::function<void()> fn) override;

  void event(std::uint64_t epoch);
  void ensureTickingLocked();
  platform::TimePoint nextEventLocked(platform::TimePoint now) const;
  void sendEvent(Bytes event);
  Bytes garbled(Bytes event) const;
  void deliverToReader(const Bytes& bytes);
  void violation(const std::string& kind, const std::string& detail);
  // The state made from the settings, shared by the constructor and restart().
  void initialiseLocked();

  const ModuleSettings settings_;
  mutable std::mutex mu_;
  std::shared_ptr<ReaderBehind> reader_;
  std::deque<Packet> queue_;
  bool ticking_ = false;
  std::uint64_t epoch_ = 0;  // per connection
  platform::TimePoint connectedAt_{};
  unsigned creditsHeld_ = 0;  // credits the phone holds
  bool creditMode_ = false;
  Garble garble_ = Garble::None;
  bool zeroCredits_ = false, starveCredits_ = false, silent_ = false;
  int writeErrors_ = 0;
  std::uint64_t dropAfterBytes_ = 0;
  std::map<std::uint16_t, std::uint16_t> memory_;
  int busyReadsLeft_ = 0;
  int parameterReads_ = 0;
  Bytes connectionParameter_;
  std::string advertisedName_;
  std::vector<Bytes> vendorCommands_;
  std::deque<Violation> violations_;  // the latest kViolationLimit
  LinkStats stats_;
  std::uint64_t sequence_ = 0;
};

// Builds a module from a device object (the "sr" family factory).
std::shared_ptr<SrModule> makeSrModule(const nlohmann::json& spec);
// Registers the "sr" family with the simulated radio (done when the library
// is linked).
void registerSrFamily();

}  // namespace sim::sr
