// SrReader_v1: the first page plugin for SR readers. It does not scan by
// itself: it has the SR facade refresh its own reader scan and waits for a
// device list (didUpdatePeripheralList) in which it matches the reader by
// its Bluetooth name; the ICCID read uses the facade's synchronous
// readCardInfo, the card write its personalisation script runner.
//
// Nothing in the facade delivers a device list to this plugin, so in the
// running system goRead_v2 is answered by the 20.0 s scan time-out, getIccid
// by "设备未连接" and writeCard by "未找到设备"; a delivered list (tests)
// reaches the later steps.
//
// Each call is answered once. goRead_v2 calls wait together for the scan:
// the time-out or the read that follows answers every one of them that names
// the same reader; a call naming another reader ends the waiting ones at once
// with the time-out's text. Each read, ICCID read and write names its calls
// to the facade (an answer tag), so overlapping calls never take each
// other's answers, and a report that no call waits for is dropped.
//
// Threads: page actions, the scan time-out and the read step on the main
// thread; the ICCID and write steps on threads of their own, answering from
// the main thread; card-read outcomes on the facade's read thread. The
// fields are read and written under one lock.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "SRIDCardReader/sr_id_card_reader.h"
#include "bridge/bridge_plugin.h"
#include "platform/run_loop.h"
#include "plugins/waiting_reads.h"

class SrReader_v1 : public bridge::BridgePlugin, public sr::SRIDCardReaderDelegate {
 public:
  static constexpr double kScanTimeout = 20.0;
  static constexpr const char* kScanTimeoutText = "读卡器连接失败，请重新设置";
  // The most goRead_v2 calls kept waiting; past it the oldest is answered
  // with the time-out's text.
  static constexpr std::size_t kMaxWaiting = 64;

  SrReader_v1();
  ~SrReader_v1() override;

  // ---- Page actions ----
  void initReader(const bridge::BridgeCommand& command);
  void goRead(const bridge::BridgeCommand& command);
  void goRead_v2(const bridge::BridgeCommand& command);
  void getIccid(const bridge::BridgeCommand& command);
  void writeCard(const bridge::BridgeCommand& command);
  void resetReader(const bridge::BridgeCommand& command);

  // The device-list handler (nothing in the system calls it).
  void didUpdatePeripheralList(const std::vector<sr::SRMyPeripheral>& list);

  // ---- SRIDCardReaderDelegate ----
  bool implements(sr::SRDelegateOp op) const override;
  void successBackWithData(const platform::ble::PeripheralPtr& peripheral, const sr::SRResultData& data) override;
  void failedBackWithError(const platform::ble::PeripheralPtr& peripheral, const sr::SRError& error) override;

  // The deviceName when an entry of `readers` carries it; none otherwise.
  std::optional<std::string> findDeviceName(const std::optional<std::string>& name) const;

  // Answer texts.
  static std::string failureText(int code);
  static std::string iccidFailureText(const std::string& retCode);
  static std::string writeFailureText(const std::string& code);

  // ---- Inspection (tests) ----
  std::string curStep() const;
  bool found() const;
  bool scanTimeoutPending() const;
  std::optional<std::string> simICCID() const;

 private:
  void doInitReader();
  void scanReader();
  void scanTimeout();
  void doRead();
  // Answers the read calls of the answered operation (or the latest
  // goRead_v2 for one started without a tag); none when nothing waits.
  void answerReadCalls(const bridge::BridgeResult& result);
  void answerAll(const std::vector<std::string>& callbackIds, const bridge::BridgeResult& result);
  void getIccidInBG(const std::string& callbackId);
  void getIccidReturn(const std::shared_ptr<sr::SRIDReadCardInfo>& record, const std::string& callbackId);
  void writeCardInBG(const bridge::BridgeCommand& command);
  void writeCardReturn(const std::string& code, const std::string& callbackId);
  void setCurStep(std::string step);
  void cancelScanTimer();
  sr::SRMyPeripheral entryNamedDevice() const;
  void onMain(std::function<void()> fn);
  void background(const char* name, std::function<void()> fn);

  mutable std::mutex mu_;  // the fields below
  bool found_ = false;
  std::string callbackIdReadId_, callbackIdReadIccid_, callbackIdWriteCard_;
  std::optional<std::string> deviceUUID_, deviceName_;
  std::shared_ptr<sr::SRIDCardReader> reader_;
  std::vector<sr::SRMyPeripheral> readers_;
  // goRead_v2 calls not yet answered nor handed to a read, by reader name.
  plugins::WaitingReads waitingReads_{kMaxWaiting};
  std::map<std::string, std::vector<std::string>> readCalls_;  // a read's tag -> its calls
  std::uint64_t reads_ = 0;  // tags the reads
  platform::TimerId scanTimer_ = 0;
  std::string curStep_;
  std::optional<std::string> simICCID_;

  std::atomic<int> running_{0};
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};
