// RuvU53Reader: the page plugin for RUV/DC split-type readers. Through the
// process-wide RUV facade it reads an identity card (relayed to the DC
// decoding server) and answers the ID record string, reads the ICCID of the
// SIM card in the reader and writes a blank card's IMSI and SMS-centre number.
// The facade scans and reports its device list; the plugin matches the
// reader the page names.
//
// Actions: initReader, goRead [uuid], getIccid [uuid], writeCard [uuid, -, -,
// IMSI, SMS centre], resetReader (never answers).
//
// Every call is answered once, by the operation it started or joined.
// Calls that overlap:
// - goRead while a read is pending (from the call to its answer): for the
//   same reader it joins that read and gets its answer; for another reader it
//   is answered "设备监听失败" at once and the pending read goes on.
// - getIccid and writeCard take the reader one at a time, in the order
//   called: one made while another is pending runs once that one has been
//   answered (and not before its own delay). One that asks what the latest
//   pending one asks (getIccid of the same reader; writeCard of the same
//   reader, IMSI and SMS-centre number) joins it and gets its answer.
// - An operation holds the reader it selected until it is answered: a read
//   from its read step, a SIM action from its start (its turn). Nothing
//   selects another reader meanwhile, so no command of one action reaches
//   another card: a SIM action for another reader waits for the read to be
//   answered, then selects its reader and runs its step delay after that; a
//   read step that comes while a SIM action holds another reader answers
//   "设备监听失败". A read and a SIM action of one reader overlap.
// - initReader rescans; it starts no read and answers no earlier call: a
//   scan time-out answers only a goRead still looking for its reader, and
//   disconnects only a reader that nothing uses.
//
// Settings (platform::settings()):
//   "ruv.decodingServer.host"  "127.0.0.1"  the DC decoding server (IPv4 address)
//   "ruv.decodingServer.port"  23800
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SYDIDCardReader/syd_id_card_reader.h"
#include "bridge/bridge_plugin.h"
#include "platform/clock.h"
#include "platform/run_loop.h"

class RuvU53Reader : public bridge::BridgePlugin, public SYDIDCardReaderDelegate {
 public:
  static constexpr const char* kHostSetting = "ruv.decodingServer.host";
  static constexpr const char* kHostDefault = "127.0.0.1";
  static constexpr const char* kPortSetting = "ruv.decodingServer.port";
  static constexpr long kPortDefault = 23800;

  // Time constants (seconds).
  static constexpr double kSecondScanStep = 1.0;
  static constexpr double kScanTimeout = 20.0;
  static constexpr double kReadStep = 1.0;
  static constexpr double kReadStart = 3.0;
  static constexpr double kIccidStep = 1.0;
  static constexpr double kWriteStep = 2.0;
  static constexpr long kReadTimeout = 30;

  RuvU53Reader();
  ~RuvU53Reader() override;

  // ---- Page actions ----
  void initReader(const bridge::BridgeCommand& command);
  void goRead(const bridge::BridgeCommand& command);
  void getIccid(const bridge::BridgeCommand& command);
  void writeCard(const bridge::BridgeCommand& command);
  void resetReader(const bridge::BridgeCommand& command);

  // ---- SYDIDCardReaderDelegate ----
  void didUpdatePeripheralList(const std::vector<RUVMyPeripheralPtr>& list) override;
  void successBackWithData(const ReadCardData& data) override;
  void failedBackWithError(const DCError& error) override;
  void ReadICCIDsuccessBackWithData(const SYDIDReadCardInfo& info, const std::string& code) override;
  void writeCardResultBackWithData(const SYDIDReadCardInfo& info, const DCError* error) override;

  // The name of the device-list plugin's peripheral with this identifier;
  // nothing when none is listed.
  static std::optional<std::string> findDeviceName(const std::string& uuid);
  // The ID record string of a card text dictionary (name without spaces).
  static std::string idRecordString(const records::TextDictionary& dictionary);

  // ---- Inspection (tests) ----
  bool found() const { return found_; }
  bool isWaitingRead() const { return readPhase_ == ReadPhase::StepWaiting; }
  const std::string& curStep() const { return curStep_; }
  const std::string& deviceName() const { return deviceName_; }
  bool scanTimeoutPending() const { return scanTimer_ != 0; }

 private:
  // The pending card read: looking for the reader (scan), its read step
  // waiting, listening (connect requested, read start waiting), reading.
  enum class ReadPhase { Idle, Looking, StepWaiting, Listening, Reading };
  enum class Started { None, Iccid, Write };
  // A SIM action waiting for the reader or running in the facade, with the
  // calls that wait for its answer.
  struct SimAction {
    std::uint64_t id = 0;
    Started kind = Started::None;
    std::vector<std::string> callbacks;
    std::optional<std::string> uuid;
    std::string imsi, sms;
    double delay = 0;          // its step delay (seconds)
    bool selected = false;     // it has selected its reader and holds it
    platform::TimePoint dueAt{};  // its step comes no sooner than this
  };
  void doInitReader();
  void scanReader();
  void scanTimeout();
  void doRead();
  void doConnectToDev();
  void answerRead(const bridge::BridgeResult& result);
  // Joins the latest pending SIM action when it asks the same; otherwise
  // queues the action, due `delay` after the call.
  void queueSim(SimAction action, const std::string& callbackId, double delay);
  // The front SIM action takes the reader when nothing holds another one,
  // and runs its step once due.
  void startNextSim();
  void startNextSimLater();
  // Selects the reader and notes it as the one selected last.
  bool select(const std::optional<std::string>& uuid);
  bool readHolds() const { return readPhase_ == ReadPhase::Listening || readPhase_ == ReadPhase::Reading; }
  bool simHolds() const { return !sims_.empty() && sims_.front().selected; }
  void answerSim(const bridge::BridgeResult& result);
  RUVMyPeripheral entry(const std::optional<std::string>& uuid) const;
  bool listed() const;  // the pending read's reader is in the facade's current list
  bool readerInUse() const;  // an operation holds or waits for the reader selected last
  void disconnectAfterFailure();
  void actionAnswered();  // a held disconnect runs once nothing uses the reader
  platform::TimerId schedule(double seconds, std::function<void()> fn);
  void cancel(platform::TimerId& slot);

  bool found_ = false;
  std::optional<std::string> deviceUUID_;  // the identifier of the latest action
  std::optional<std::string> selectedUUID_;  // the reader selected last
  std::string deviceName_;
  std::string foundDeviceUUID_;
  SYDIDCardReader* reader_ = nullptr;
  platform::TimerId scanTimer_ = 0;
  std::string curStep_;
  std::int64_t readIDtimeInterval_ = 0;
  // The pending read: its reader, the goRead calls waiting for it, and a
  // generation that lets an ended read's delayed steps do nothing.
  ReadPhase readPhase_ = ReadPhase::Idle;
  std::optional<std::string> readUUID_;
  std::vector<std::string> readCallbacks_;
  std::uint64_t readGen_ = 0;
  // SIM actions in call order; the front one runs in the facade when
  // simStarted_ is set (while it runs, the facade's failures are its own: the
  // facade holds a read's failure until it ends).
  std::deque<SimAction> sims_;
  std::uint64_t nextSimId_ = 0;
  Started simStarted_ = Started::None;
  bool starting_ = false;  // inside the facade call that starts it
  // A failure's disconnect waits while another action still uses the reader.
  bool disconnectHeld_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
