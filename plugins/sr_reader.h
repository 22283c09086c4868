// SrReader: the page plugin for SR readers. It scans with a central manager
// of its own, matches the peripheral whose identifier the page names, hands
// it with that manager to the SR facade and, through the facade, reads an
// identity card (answering the ID record string), reads the ICCID of the SIM
// card in the reader and writes a blank SIM card's IMSI and SMS centre.
//
// Actions: initReader, goRead (never answer), goRead_v2 [uuid, name],
// getIccid [uuid], writeCard [uuid, option, iccid, imsi, smsCentre],
// resetReader (never answers). Until the named reader is discovered an action
// is not answered (there is no scan time-out); once it is, every action uses
// it, whatever identifier it names, until resetReader.
//
// Each call is answered once, by its own operation: the actions made before
// the reader is discovered each start their step on discovery, and every
// step names its call to the facade (the callback id as the answer tag), so
// two overlapping calls never take each other's answers.
//
// Threads: page actions and the manager's callbacks on the main thread; the
// read step on a thread of its own; the ICCID and write steps on a thread of
// their own when they start on discovery, on the main thread otherwise. The
// fields are read and written under one lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "SRIDCardReader/sr_id_card_reader.h"
#include "bridge/bridge_plugin.h"
#include "platform/bluetooth/central_manager.h"

class SrReader : public bridge::BridgePlugin,
                 public sr::SRIDCardReaderDelegate,
                 public platform::ble::CentralManagerDelegate {
 public:
  static constexpr std::int32_t kReadTimeoutSeconds = 30;
  // The most peripherals kept in `readers` (the scan never stops); the
  // matched reader is always kept.
  static constexpr std::size_t kMaxReaders = 256;
  // The most calls kept waiting for the reader's discovery; past it the
  // oldest is answered as though its reader could not listen.
  static constexpr std::size_t kMaxWaiting = 64;

  SrReader();
  ~SrReader() override;

  // ---- Page actions ----
  void initReader(const bridge::BridgeCommand& command);
  void goRead(const bridge::BridgeCommand& command);
  void goRead_v2(const bridge::BridgeCommand& command);
  void getIccid(const bridge::BridgeCommand& command);
  void writeCard(const bridge::BridgeCommand& command);
  void resetReader(const bridge::BridgeCommand& command);

  // ---- SRIDCardReaderDelegate ----
  bool implements(sr::SRDelegateOp op) const override;
  void SRsuccessBackWithData(const platform::ble::PeripheralPtr& peripheral, const sr::SRResultData& data) override;
  void SRfailedBackWithError(const platform::ble::PeripheralPtr& peripheral, const sr::SRError& error) override;
  void ReadICCIDsuccessBackWithData(const sr::SRIDReadCardInfo& info, const sr::SRResultData& data) override;
  void writeCardResultBackWithData(const sr::SRIDReadCardInfo& info, const sr::SRResultData& data) override;

  // ---- CentralManagerDelegate ----
  void centralManagerDidUpdateState(platform::ble::CentralManager& central) override;
  void centralManagerDidDiscoverPeripheralAdvertisementDataRSSI(
      platform::ble::CentralManager& central, const platform::ble::PeripheralPtr& peripheral,
      const platform::ble::AdvertisementData& advertisementData, int rssi) override;

  // The text answered for a card-read failure code.
  static std::string failureText(int code);

  // ---- Inspection (tests) ----
  std::string curStep() const;
  bool found() const;
  std::size_t readerCount() const;
  std::optional<std::string> simICCID() const;
  std::shared_ptr<sr::SRIDCardReader> reader() const;

 private:
  // A call waiting for the reader's discovery.
  struct Waiting {
    std::string step;  // "goRead", "getIccid" or "writeCard"
    std::string callbackId;
    std::optional<bridge::BridgeCommand> command;  // writeCard's
  };
  void doInitReader();
  // Keeps the call until the reader is discovered (mu_ held); when too many
  // wait, the oldest is dropped, to be answered by answerDropped (mu_ free).
  std::optional<Waiting> waitForReader(Waiting call);
  void answerDropped(const std::optional<Waiting>& dropped);
  void startStep(const Waiting& call);
  void doRead(const std::string& callbackId);
  void getIccidInBG(const std::string& callbackId);
  void writeCardInBG(const bridge::BridgeCommand& command);
  // Connects the chosen device (the reader held in use from there to the
  // operation's start) and starts the call's operation on it, tagged with its
  // callback id; when it cannot listen, `failure` is answered to the call.
  void onListeningReader(const std::string& callbackId, const bridge::BridgeResult& failure,
                         const std::function<void(sr::SRIDCardReader&)>& start);
  static bridge::BridgeResult listenFailure(const std::string& step);
  void getIccidReturn(const std::optional<std::string>& iccid, const std::string& callbackId);
  void writeCardReturn(int writeCardResult, const std::string& callbackId);
  void setCurStep(std::string step);
  // The callback id of the call a facade report belongs to; `latest` for a
  // report of an operation started without one.
  std::string answeredCall(const std::string& latest) const;
  // Runs fn on a new thread of its own; the plugin waits for it when it goes.
  void detach(const char* name, std::function<void()> fn);
  // Runs fn on the main thread later, unless the plugin is gone by then.
  void onMain(std::function<void()> fn);

  mutable std::mutex mu_;  // the fields below
  bool found_ = false;
  std::string callbackIdReadId_, callbackIdReadIccid_, callbackIdWriteCard_;
  std::optional<bridge::BridgeCommand> commandWriteCard_;
  std::optional<std::string> deviceUUID_, deviceName_;
  std::shared_ptr<sr::SRIDCardReader> reader_;
  std::shared_ptr<platform::ble::CentralManager> manager_;
  platform::ble::PeripheralPtr currentDevice_;
  std::vector<platform::ble::PeripheralPtr> readers_;
  std::vector<Waiting> waiting_;  // calls made before the reader was discovered
  std::string curStep_;
  std::optional<std::string> simICCID_;

  std::atomic<int> running_{0};  // step threads under way
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};
