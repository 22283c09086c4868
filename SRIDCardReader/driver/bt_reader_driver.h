// BTReaderDriver: the session layer of the SR driver, between the facade
// (its delegate) and the reader command protocol `btreader` (which it creates
// and whose delegate it is). This file holds its fields, creation, reader
// connection, state reports, the reader-type probe, device-list forwarding,
// description queries and pass-through card commands. The server requests
// and the SAM-server card-read relay are operations of the same class built
// on these fields (see "Server requests and relay" below).
//
// Threads: the flags are atomics; texts, `info` and `readerName` live under
// `fieldsMu_`. State reports from the command protocol reach the delegate in
// their order, on one serial queue off the main thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "SRIDCardReader/sockets/server_socket.h"
#include "SRIDCardReader/protocol/btreader.h"
#include "SRIDCardReader/codec/bytes.h"
#include "SRIDCardReader/servers/idcard_msg.h"
#include "SRIDCardReader/codec/logging.h"
#include "SRIDCardReader/codec/sm4.h"
#include "SRIDCardReader/driver/sr_device_info.h"
#include "platform/dispatch.h"

namespace sr {

// The facade's side. Every operation is optional (no-op by default).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
class btReaderDriverDelegate {
 public:
  virtual ~btReaderDriverDelegate() = default;
  virtual void idInfo(const std::string& text) {}
  virtual void idPhoto(const Bytes& portrait) {}
  virtual void idRespon(const Bytes& data) {}
  // 3 connecting, 2 connected, 0 not connected.
  virtual void readerState(std::int32_t state) {}
  virtual void didGetDeviceList(const ReaderPathList& list) {}
  virtual void samDelay(std::int64_t milliseconds) {}
  virtual void idXML3DesStr(const std::string& text) {}
  virtual void idMobileJsonStr(const std::string& text) {}
};
#pragma GCC diagnostic pop

class BTReaderDriver : public btreaderDelegate {
 public:
  // Seam for the server side: run at creation as step 4 (the server-list
  // refresh, on a background thread) when a manager address is set.
  // Installed by the server-requests code; none: nothing runs.
  using ServerListRefresh = std::function<void(BTReaderDriver&)>;
  static void setServerListRefresh(ServerListRefresh hook);

  // initWithServer:port:account:password:key:. key: none or empty means no
  // login key; at least 16 bytes become myKey (first 16: encryptKey).
  // transport: the SR transport (the process-wide ISControlManager; tests
  // give another).
  BTReaderDriver(const std::string& server, std::int32_t port,
                 const std::optional<std::string>& account, const std::string& password,
                 const std::optional<Bytes>& key, ReaderTransport& transport = iscReaderTransport(),
                 Logging::Options logOptions = {});
  ~BTReaderDriver() override;
  BTReaderDriver(const BTReaderDriver&) = delete;
  BTReaderDriver& operator=(const BTReaderDriver&) = delete;

  // Not owned: the facade owns the driver and outlives it.
  void setDelegate(btReaderDriverDelegate* d) { delegate_.store(d); }
  btReaderDriverDelegate* delegate() const { return delegate_.load(); }
  void setReaderMode(bool srMode) { isSRReader_.store(srMode); }

  // --- connection ----------------------------------------------------------
  // 1 when the command protocol took the request, else 0 (readerState 0 sent).
  int openReaderWithManager(const platform::ble::PeripheralPtr& peripheral,
                            const std::shared_ptr<platform::ble::CentralManager>& manager);
  // 0 when a connected-state report came within 50 x (0.1 s run + 0.1 s sleep), else -1.
  int openReader(const platform::ble::PeripheralPtr& peripheral);
  bool isReaderConnected() const { return isReaderConnected_.load(); }
  void closeReader();
  // Returns once the state reports queued so far have reached the delegate.
  void flushStateReports() { stateQueue_->sync([] {}); }

  // --- scan ----------------------------------------------------------------
  void startScanReader();
  void stopScanReader() { isScanning_.store(false); }

  // --- reports of the command protocol (btreaderDelegate) -------------------
  void onReaderStateChangeState(const std::string& readerName, std::int32_t state) override;
  void didUpdatePeripheralList(const ReaderPathList& list) override;
  void didGetDeviceList(const ReaderPathList& list);
  void idName(const std::string& text) override;
  void idImage(const Bytes& image) override;
  void didConnected() override;
  void disConnected();

  // --- probe and description queries ----------------------------------------
  void isTelecomReader();  // the probe (no result; sets the flag)
  // The flag `isTelecomReader` (the probe above has its name).
  bool telecomReader() const { return isTelecomReader_.load(); }
  std::string getFactory();
  std::string getVer();
  std::string getModel();
  std::string getSn();
  std::string getProductDate();
  // (v - 3.4) / 1.3000000000000003 of the 0xF4 reply's float; -1 without a
  // reply or for a NaN.
  float getVoltage();

  // --- pass-through card commands -------------------------------------------
  int getSerialNumLength(std::span<std::uint8_t> data, std::int32_t* length);
  int cardPoweronLength(std::span<std::uint8_t> data, std::int32_t* length);
  int cardTransmitApdulenResponseReslen(const std::uint8_t* apdu, std::int32_t apdulen,
                                        std::span<std::uint8_t> response, std::int32_t* reslen);
  int getVersionLength(std::span<std::uint8_t> data, std::int32_t* length);

  // --- small operations -------------------------------------------------------
  bool setBusinessData(const std::string& json);
  void enableAutoServer(bool on) { isEnable_.store(on); }
  static std::string replace(const std::optional<std::string>& value) { return value.value_or(""); }
  static std::int32_t getRandomNumberTo(std::int32_t from, std::int32_t to);

  // --- fields -----------------------------------------------------------------
  btreader& myReader() { return *myReader_; }
  Logging& log() { return *log_; }
  IdcardMsg& idCardpackMsg() { return idCardpackMsg_; }
  const std::optional<Bytes>& myKey() const { return myKey_; }
  const std::array<std::uint8_t, 16>& encryptKey() const { return encryptKey_; }
  Sm4Context& ctx() { return ctx_; }  // the login-key cipher's context (one reader at a time)

  // Texts (copied under fieldsMu_).
  std::string device_sn() const;
  std::string openedName() const;
  std::string currentUUID() const;
  void setCurrentUUID(std::string v);
  std::optional<std::string> managerIP() const;
  std::string managerAccount() const;
  std::string managerPassword() const;
  std::int32_t managerPort() const { return managerPort_.load(); }
  std::string samServiceIP() const;
  void setSamServiceIP(std::string v);
  std::int32_t samServicePort() const { return samServicePort_.load(); }
  void setSamServicePort(std::int32_t v) { samServicePort_.store(v); }
  nlohmann::json businessData() const;
  std::optional<std::string> readerName() const;
  // The telecom reader's description: the relay's open step fills a copy
  // (read_dlwx0ResponseReslen) and stores it back; no reader request runs
  // under the fields' mutex, which the main thread's reports take.
  DevInfo info() const;
  void setInfo(const DevInfo& info);

  bool isScanning() const { return isScanning_.load(); }
  bool isConnecting() const { return isConnecting_.load(); }
  bool isSRReader() const { return isSRReader_.load(); }
  bool isEnable() const { return isEnable_.load(); }
  // Created empty and never filled; sent as SERVER_NET_DELAY.
  nlohmann::json serverDelayList() const { return nlohmann::json::array(); }
  double authDelay() const { return authDelay_.load(); }
  void setAuthDelay(double ms) { authDelay_.store(ms); }

  // Texts of the server side, kept here with the other fields.
  struct ReaderDescription {
    std::string factoryName, hardwareVersion, hardwareModel, productionDate, reader_sn;
  };
  ReaderDescription readerDescription() const;
  void setReaderDescription(ReaderDescription d);
  std::string signature() const;
  void setSignature(std::string s);
  struct LoginExtras {
    std::optional<std::string> token, redisServer, crmSn;
  };
  LoginExtras loginExtras() const;
  void setLoginExtras(LoginExtras e);

  // The SAM-server connection of the current read: the relay makes a
  // BSDSocket or a BSDSocket_VornelChina per read; closeReader disconnects it.
  std::shared_ptr<ServerSocket> socket() const;
  void setSocket(std::shared_ptr<ServerSocket> s);

 private:
  void sendState(std::int32_t state);
  std::string telecomText(std::uint8_t type, std::size_t count);
  std::string serialText();

  std::unique_ptr<btreader> myReader_;
  std::atomic<btReaderDriverDelegate*> delegate_{nullptr};
  std::unique_ptr<Logging> log_;
  IdcardMsg idCardpackMsg_;
  SRDeviceInfo deviceInfo_;
  Sm4Context ctx_;
  std::optional<Bytes> myKey_;
  std::array<std::uint8_t, 16> encryptKey_{};
  std::shared_ptr<platform::Queue> stateQueue_;  // the command protocol's state reports, in order

  mutable std::mutex fieldsMu_;
  std::string samServiceIP_;
  std::optional<std::string> managerIP_;
  std::string managerAccount_, managerPassword_;
  std::string device_sn_ = "FFFFFFFFFF";
  std::string openedName_;
  std::string currentUUID_;
  nlohmann::json businessData_ = nlohmann::json::object();
  std::optional<std::string> readerName_;
  DevInfo info_{};
  ReaderDescription description_;
  std::string signature_;
  LoginExtras loginExtras_;
  platform::ble::PeripheralPtr currentReader_;
  ReaderPathList deviceList_;
  std::shared_ptr<ServerSocket> socket_;

  std::atomic<std::int32_t> samServicePort_{0};
  std::atomic<std::int32_t> managerPort_{0};
  std::atomic<bool> isScanning_{false};
  std::atomic<bool> isReaderConnected_{false};
  std::atomic<bool> isConnecting_{false};
  std::atomic<std::int32_t> lastState_{-1};  // the last reader state report
  std::atomic<bool> isTelecomReader_{false};
  std::atomic<bool> isSRReader_{false};
  std::atomic<bool> isEnable_{true};
  std::atomic<double> authDelay_{0};
};

}  // namespace sr
