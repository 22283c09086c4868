// SYDIDCardReader: the process-wide entry into the DC reader driver for
// RUV/DC split-type readers. It owns the DC stack (link manager, protocol
// engine, adapter), keeps the list of readers found nearby, selects and
// connects one, and runs three jobs on it: the server-decoded card read (with
// its time-out and restart rule), the ICCID read with the blank-card check,
// and the IMSI and SMS-centre write. Outcomes reach SYDIDCardReaderDelegate.
//
// A read and a SIM operation each keep their own time-out: one started while
// the other runs leaves it to finish and be answered; a read's failure is
// reported once the SIM operation has answered (both use failedBackWithError).
// A failed read attempt restarts no sooner than the restart pacing after it
// started.
//
// Main thread only; the portrait bitmap's successBackWithData arrives on the
// photo request's thread.
//
// Settings (platform::settings()):
//   "dc.read.restartPacingSeconds"  1  least time from an attempt's start to
//        its restart (0.1 to 15)
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "SYDIDCardReader/bluetooth_dc_adapter.h"
#include "platform/clock.h"
#include "platform/run_loop.h"

struct RUVMyPeripheral {
  std::string advName;  // the reader's Bluetooth name
  std::string mac;      // its identifier as text
};
using RUVMyPeripheralPtr = std::shared_ptr<RUVMyPeripheral>;

struct SYDIDReadCardInfo {
  long isWhiteCard = 0;
  std::string ICCID;
  std::string CARDTYPE;
  long writeCardResult = 0;  // 1 success, 0 failure
  long messageResult = 0;    // 1 success, 0 failure
};

struct RUVDeviceInfo {
  std::string Id, factoryNo, useFlg, deviceType, softVersion, hardwareVersion;
};

// A read's success data: the card text dictionary, or the portrait bitmap.
using ReadCardData = std::variant<records::TextDictionary, std::vector<std::uint8_t>>;

class SYDIDCardReaderDelegate {
 public:
  virtual ~SYDIDCardReaderDelegate() = default;
  virtual void didUpdatePeripheralList(const std::vector<RUVMyPeripheralPtr>& list) { (void)list; }
  // Errors carry the empty domain "" and the failure code.
  virtual void failedBackWithError(const DCError& error) { (void)error; }
  virtual void successBackWithData(const ReadCardData& data) { (void)data; }
  virtual void ReadICCIDsuccessBackWithData(const SYDIDReadCardInfo& info, const std::string& code) {
    (void)info, (void)code;
  }
  virtual void writeCardResultBackWithData(const SYDIDReadCardInfo& info, const DCError* error) {
    (void)info, (void)error;
  }
  virtual void blueToothConnectSuccessBack() {}
};

class SYDIDCardReader : public DCLinkManagerDiscoverDelegate, public DevDelegate {
 public:
  // Time-outs of the SIM operations (seconds) and of a restarted read.
  static constexpr int kIccidTimeout = 15;
  static constexpr int kWriteTimeout = 30;
  static constexpr int kRestartTimeout = 15;
  // A failed read attempt restarts no sooner than this after it started.
  static constexpr const char* kRestartPacingSetting = "dc.read.restartPacingSeconds";
  static constexpr double kRestartPacingDefault = 1.0;

  static SYDIDCardReader& instance();
  // Tests: drops the process-wide facade (the next instance() makes a new one).
  static void resetForTesting();
  // Tests: the process-wide facade when one has been made, else null.
  static SYDIDCardReader* madeForTesting();

  ~SYDIDCardReader() override;

  void setServerIpAndPortSerVerSndIpAndPortSnd(const std::string& ip, long port, const std::string& ip2,
                                               long port2);
  void setDelegate(SYDIDCardReaderDelegate* delegate) { delegate_ = delegate; }
  SYDIDCardReaderDelegate* delegate() const { return delegate_; }
  void refreshDeviceList();
  bool setLisentPeripheral(const RUVMyPeripheral& entry);
  void startScaleCard(long seconds);
  long readSimICCID(const std::string& unused);
  bool writeSimCardWithNo(const std::string& imsi, const std::string& number);
  void RUVDisConnect();

  // ---- Calls from the DC stack ----
  void dcLinkManagerDiscoverDevice(DCLinkManager& manager,
                                   const std::vector<BlueToothDevPtr>& devices) override;
  void dcLinkManagerDidConnectDeviceError(DCLinkManager& manager,
                                          BlueToothDev& device,
                                          const DCError* error) override;
  void didReadIdCardResult(bool ok, const ReadResult& result) override;

  // The restart pacing in force (from the setting).
  static platform::Duration restartPacing();

  // ---- Inspection (tests) ----
  BlueToothDCAdapter& dcAdapter() { return *dcAdapter_; }
  DCLinkManager& dcManager() { return *dcManager_; }
  DCProtocol& dcProtocol() { return *dcProtocol_; }
  const std::vector<RUVMyPeripheralPtr>& peripheralArray() const { return peripheralArray_; }
  // Attempts (relay starts) of card reads so far.
  int readAttempts() const { return readAttempts_; }

 private:
  // A card read and a SIM operation each keep their own time-out and flags,
  // so that one started while the other runs leaves the other to finish
  // (its exchanges with the reader go on) and to be answered.
  struct Operation {
    std::uint64_t id = 0;
    bool running = false;   // armed and not yet reported
    bool timedOut = false;  // its time-out has reported
    platform::TimerId timer = 0;
  };
  SYDIDCardReader();
  void startRead(platform::Duration timeout);
  void restartRead();
  void handleReadTimeout();
  void handleReadICCIDTimeout();
  void armTimeout(Operation& op, platform::Duration d, void (SYDIDCardReader::*fn)());
  void cancelTimer(Operation& op);
  bool selectedConnected() const;
  // The read's end: its failure waits while a SIM operation runs, whose own
  // failures come through the same delegate call.
  void endReadWithFailure(int code);
  void reportFailure(int code);
  void endSimOperation();
  void flushHeldReadFailure();
  void cancelRestart();

  std::unique_ptr<DCLinkManager> dcManager_;
  std::unique_ptr<DCProtocol> dcProtocol_;
  std::unique_ptr<BlueToothDCAdapter> dcAdapter_;
  std::vector<RUVMyPeripheralPtr> peripheralArray_;
  std::vector<std::shared_ptr<BlueToothDev>> blueToothArray_;
  bool isConnect_ = false;
  bool isConnTimeout_ = false;
  std::string selectUUID_;
  RUVMyPeripheralPtr tmpPeripheral_;
  std::atomic<SYDIDCardReaderDelegate*> delegate_{nullptr};

  std::uint64_t nextId_ = 0;
  Operation read_;
  Operation sim_;
  platform::TimePoint readDeadline_{};     // end of the caller's read time-out
  platform::TimePoint attemptStarted_{};   // start of the read's latest attempt
  platform::TimerId restartTimer_ = 0;     // a paced restart waiting
  std::optional<int> heldReadFailure_;     // the read's failure, held while a SIM operation runs
  int readAttempts_ = 0;
};
