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
  void doInitReader();
  void startStep(const std::string& step);
  void doRead();
  void getIccidInBG();
  void writeCardInBG();
  // The reader, listening to the chosen device; when it cannot listen, `failure`
  // is answered to the call whose callback id the field holds, and no reader.
  std::shared_ptr<sr::SRIDCardReader> listeningReader(std::string SrReader::*callbackIdField,
                                                      const bridge::BridgeResult& failure);
  void getIccidReturn(const std::optional<std::string>& iccid);
  void writeCardReturn(int writeCardResult);
  void setCurStep(std::string step);
  // Runs fn on a new thread of its own; the plugin waits for it when it goes.
  void detach(const char* name, void (SrReader::*fn)());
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
  std::string curStep_;
  std::optional<std::string> simICCID_;

  std::atomic<int> running_{0};  // step threads under way
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};
