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
// Settings (platform::settings()):
//   "ruv.decodingServer.host"  "127.0.0.1"  the DC decoding server (IPv4 address)
//   "ruv.decodingServer.port"  23800
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SYDIDCardReader/syd_id_card_reader.h"
#include "bridge/bridge_plugin.h"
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
  bool isWaitingRead() const { return isWaitingRead_; }
  const std::string& curStep() const { return curStep_; }
  const std::string& deviceName() const { return deviceName_; }
  bool scanTimeoutPending() const { return scanTimer_ != 0; }

 private:
  enum class Started { None, Read, Iccid, Write };
  void doInitReader();
  void scanReader();
  void scanTimeout();
  void doRead();
  void doConnectToDev();
  void getIccidInBG();
  void writeCardInBG();
  RUVMyPeripheral entry() const;
  bool listed() const;  // the matched reader is in the facade's current list
  void disconnectAfterFailure();
  void actionAnswered();  // a held disconnect runs once nothing uses the reader
  platform::TimerId schedule(double seconds, std::function<void()> fn);
  void cancel(platform::TimerId& slot);

  bool found_ = false;
  bool isWaitingRead_ = false;
  std::string callbackIdReadId_;
  std::string callbackIdReadIccid_;
  std::string callbackIdWriteCard_;
  std::optional<std::string> deviceUUID_;
  std::string deviceName_;
  std::string foundDeviceUUID_;
  SYDIDCardReader* reader_ = nullptr;
  platform::TimerId scanTimer_ = 0;
  std::string curStep_;
  std::int64_t readIDtimeInterval_ = 0;
  // The SIM action running in the facade: while it runs, the facade's
  // failures are its own (the facade holds a read's failure until it ends).
  Started simStarted_ = Started::None;
  bool starting_ = false;    // inside the facade call that starts it
  bool simScheduled_ = false;  // a SIM step waits for its delay
  bool readRunning_ = false;   // a card read runs in the facade
  // A failure's disconnect waits while the other action still uses the reader.
  bool disconnectHeld_ = false;
  std::string pendingImsi_, pendingSms_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
