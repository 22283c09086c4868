// SsReader: the page plugin that reads an identity card with a Serial-GATT
// reader. It owns a SerialGATT driver (a new one on each initReader), finds
// the reader the page names by its Bluetooth identifier, has it read the card
// and answers the ID record string.
//
// Actions: initReader (never answers), goRead [uuid] (one answer, status OK),
// resetReader (never answers).
//
// A goRead made while another waits for its answer joins it when it names the
// same reader (the read that follows answers both); one that names another
// reader takes the read over, and the calls that waited for the first reader
// are answered at once with the scan time-out's text. An outcome that no call
// waits for (a reply after the time-out) is dropped.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge_plugin.h"
#include "platform/run_loop.h"
#include "plugins/waiting_reads.h"
#include "serialgatt/serialgatt.h"

class SsReader : public bridge::BridgePlugin, public BTSmartSensorDelegate {
 public:
  // Time constants of the read (seconds).
  static constexpr double kScanWindow = 5.0;
  static constexpr double kSecondScanStep = 1.0;
  static constexpr double kScanTimeout = 40.0;
  static constexpr double kReadTimeout = 20.0;
  // The most goRead calls kept waiting; past it the oldest is answered with
  // the scan time-out's text.
  static constexpr std::size_t kMaxWaiting = 64;

  // Answers of the plugin.
  static constexpr const char* kReadTimeoutText = "读卡超时，请稍后重试";
  static constexpr const char* kScanTimeoutText = "读卡器连接失败，请重新设置";

  SsReader();
  ~SsReader() override;

  // ---- Page actions ----
  void initReader(const bridge::BridgeCommand& command);
  void goRead(const bridge::BridgeCommand& command);
  void resetReader(const bridge::BridgeCommand& command);

  // ---- BTSmartSensorDelegate ----
  void peripheralFound(const platform::ble::PeripheralPtr& peripheral) override;
  void recvConnectCallback() override;
  void recvDisconnectCallback() override;
  void recvReadCardCallback(const records::TextDictionary& dictionary) override;

  // Nation code text to nation name (the nation-code table).
  static std::string GetNationalFromCode(const std::string& code);
  // The ID record string of a successful id2 dictionary, Serial-GATT forms.
  static std::string idRecordStringFromId2Dictionary(const records::TextDictionary& dictionary);

  // Declared with accessors in the plugin's contract; nothing sets or reads it.
  const std::string& deviceName() const { return deviceName_; }
  void setDeviceName(std::string name) { deviceName_ = std::move(name); }

  // ---- Inspection (tests) ----
  const std::shared_ptr<SerialGATT>& reader() const { return reader_; }
  const std::vector<platform::ble::PeripheralPtr>& readers() const { return readers_; }
  const std::string& callbackId() const { return callbackId_; }
  std::size_t waitingCalls() const { return waiting_.size(); }
  const std::optional<std::string>& deviceUUID() const { return deviceUUID_; }
  bool scanTimeoutPending() const { return scanTimer_ != 0; }
  bool readTimeoutPending() const { return readIdTimer_ != 0; }

 private:
  void doInitReader();
  void scanReader();
  platform::ble::PeripheralPtr findDeviceName() const;
  void doRead(const platform::ble::PeripheralPtr& peripheral);
  void readIdTimeout();
  void scanTimeout();
  // Answers every goRead call that waits.
  void answer(const std::string& message);
  // A one-shot timer on the main run loop that does nothing once the plugin is gone.
  platform::TimerId schedule(double seconds, void (SsReader::*fn)());
  void cancel(platform::TimerId& slot);

  std::string callbackId_;
  // goRead calls not answered yet, by the reader identifier each named.
  plugins::WaitingReads waiting_{kMaxWaiting};
  std::optional<std::string> deviceUUID_;
  std::string deviceName_;
  std::shared_ptr<SerialGATT> reader_;
  std::vector<platform::ble::PeripheralPtr> readers_;
  platform::TimerId readIdTimer_ = 0;
  platform::TimerId scanTimer_ = 0;
  std::vector<platform::TimerId> stepTimers_;  // the unkept second scan steps
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
