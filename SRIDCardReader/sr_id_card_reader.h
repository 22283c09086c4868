// SRIDCardReader: the one object through which the page plugins reach SR
// readers. It owns the session driver, connects the reader a plugin hands
// in, runs one card read at a time on a read thread of its own, chooses the SAM
// server of each try, enforces the read time-out and reports every outcome
// to its delegate (SRIDCardReaderDelegate).
//
// Each read has its own result latch and its own time-out timer: a read is
// reported once (failure, time-out or photo), a later read is never cut
// short by an earlier read's timer, and results that arrive after a read
// was reported reach nobody. A read started while another runs waits for it
// (its time-out counts from its start).
//
// The reader is in use while a connection, a card read or a SIM operation is
// under way (or a plugin holds a ReaderUse between its connection and the
// start of its operation). A scan restart asked meanwhile, or while a reader
// session is open, waits until the reader is free: restarting the scan empties
// the connected list, and the session on it would be lost. A close asked while
// another operation uses the reader follows once it is free.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "SRIDCardReader/driver/bt_reader_driver.h"
#include "SRIDCardReader/servers/server_rotation.h"
#include "SRIDCardReader/sr_id_card_reader_delegate.h"
#include "platform/bluetooth/central_manager.h"
#include "platform/run_loop.h"

namespace sr {

class BTReaderDriverServer;

// How a facade is built beyond the factory's arguments (tests).
struct SRIDCardReaderOptions {
  ReaderTransport* transport = nullptr;  // none: the process-wide transport
  Logging::Options logOptions;
  // The built-in fall-back SAM servers; none: the SR login settings.
  std::optional<ServerAddress> fallbackA, fallbackB;
  // The Bluetooth backend of the facade's own central manager; none: the default.
  std::shared_ptr<platform::ble::Backend> backend;
  // Whether creation starts the server-list refresh (when a manager is set).
  bool refreshServerList = true;
  // Tests: runs inside a read's card-text report, after the text has taken
  // the read and before its timer is stopped (a time-out firing there).
  std::function<void()> cardTextTaken;
};


class SRIDCardReader final : public btReaderDriverDelegate,
                             public platform::ble::CentralManagerDelegate {
 public:
  using Options = SRIDCardReaderOptions;

  // The process-wide facade: the first factory call creates it.
  static std::shared_ptr<SRIDCardReader> instanceWithManagerIPPortAccountPasswordKey(
      const std::string& host, std::int32_t port, const std::string& account,
      const std::string& password, const std::string& key);
  static std::shared_ptr<SRIDCardReader> instanceWithManagerAccountPasswordKey(
      const std::string& account, const std::string& password, const std::string& key);
  // No manager host and the login of the settings "sr.login.instance*"
  // (account "vornel_china" by default).
  static std::shared_ptr<SRIDCardReader> instance();

  // initWithManagerIP:port:account:password:key:. An empty host means no
  // manager server.
  SRIDCardReader(const std::string& host, std::int32_t port, const std::optional<std::string>& account,
                 const std::string& password, const std::string& key, Options options = {});
  ~SRIDCardReader() override;
  SRIDCardReader(const SRIDCardReader&) = delete;
  SRIDCardReader& operator=(const SRIDCardReader&) = delete;

  // Held without ownership; the last caller wins.
  void setDelegate(SRIDCardReaderDelegate* d) { delegate_.store(d); }
  SRIDCardReaderDelegate* delegate() const { return delegate_.load(); }
  // An operation's results (card read, SIM read or write) go to the delegate
  // that was set when it started, so two plugins sharing the facade each
  // hear their own calls' results.
  struct AnswerTo {
    std::atomic<SRIDCardReaderDelegate*> delegate{nullptr};
    std::string tag;  // the starter's name for its call, fixed when it starts
  };
  // The operations a thread starts while an AnswerScope lives on it answer
  // the scope's delegate; without a scope, the delegate of that moment. The
  // tag (a plugin passes the call's callback id) is what answeringTag() gives
  // inside each of the operation's delegate calls, so that two calls of one
  // plugin each hear their own operation's results.
  class AnswerScope {
   public:
    explicit AnswerScope(SRIDCardReaderDelegate* caller, std::string tag = {});
    ~AnswerScope();
    AnswerScope(const AnswerScope&) = delete;
    AnswerScope& operator=(const AnswerScope&) = delete;

   private:
    SRIDCardReaderDelegate* previous_;
    std::string previousTag_;
  };
  std::shared_ptr<AnswerTo> answerToNow();
  // Inside a delegate call: the tag of the operation it reports on (empty for
  // an operation started without one, and outside delegate calls).
  static const std::string& answeringTag();

  // Holds the reader in use for as long as it lives (a plugin's step from its
  // connection to the start of its operation, which then holds it itself).
  class ReaderUse {
   public:
    explicit ReaderUse(SRIDCardReader& facade);
    ~ReaderUse();
    ReaderUse(const ReaderUse&) = delete;
    ReaderUse& operator=(const ReaderUse&) = delete;

   private:
    SRIDCardReader& facade_;
  };
  // A connection, card read, SIM operation or ReaderUse is under way.
  bool readerInUse() const;
  // A delegate going away: it stops being the delegate, and operations
  // started for it answer no one. A call into it already under way on
  // another thread runs to its end first; once this returns, nothing calls it.
  void forgetDelegate(SRIDCardReaderDelegate* d);
  void setCurrentDevice(platform::ble::PeripheralPtr p);
  platform::ble::PeripheralPtr currentDevice() const;

  // Connects the handed-in reader, waiting (the calling thread's run loop
  // turns) up to 10 s. YES at once while the session of that reader is open.
  // A call made while a connection to the same reader is under way takes
  // that connection's outcome, failure included; while a close or a
  // connection to another reader is under way, it waits for that to end
  // first. While another reader's session is open, that session is closed
  // once no operation uses the reader (the caller's own ReaderUse aside),
  // and this reader connected.
  bool setLisentPeripheralWithCBManager(const platform::ble::PeripheralPtr& peripheral,
                                        const std::shared_ptr<platform::ble::CentralManager>& manager);
  // Finds the reader of that name with a scan of the facade's own (10 s) and connects it.
  bool setLisentPeripheral(const SRMyPeripheral& entry);

  void startScaleCard();
  void startScaleCard(std::int32_t seconds);
  // Restarts the session driver's reader scan; while the reader is in use or
  // a reader session is open, once that is over (on the main queue).
  void refreshDeviceList();
  void stopRefreshDeviceList();
  ReaderPathList getDeviceList(std::int32_t seconds);

  // btReaderDriverDelegate (the session driver's side).
  void idInfo(const std::string& text) override;
  void idPhoto(const Bytes& portrait) override;
  void idRespon(const Bytes& data) override;
  void readerState(std::int32_t state) override;
  void didGetDeviceList(const ReaderPathList& list) override;
  void samDelay(std::int64_t milliseconds) override;
  void idMobileJsonStr(const std::string& text) override;

  // CentralManagerDelegate (the facade's own scan).
  void centralManagerDidUpdateState(platform::ble::CentralManager& central) override;
  void centralManagerDidDiscoverPeripheralAdvertisementDataRSSI(
      platform::ble::CentralManager& central, const platform::ble::PeripheralPtr& peripheral,
      const platform::ble::AdvertisementData& advertisementData, int rssi) override;
  void centralManagerDidConnectPeripheral(platform::ble::CentralManager&,
                                          const platform::ble::PeripheralPtr&) override;
  void centralManagerDidFailToConnectPeripheralError(platform::ble::CentralManager&,
                                                     const platform::ble::PeripheralPtr&,
                                                     const platform::ble::OptionalError&) override;

  // Servers the page may set for a read: a set server is tried before the listed ones.
  void setServer(const std::string& host, std::int32_t port);
  void setSndServer(const std::string& host, std::int32_t port);
  void enableAutoServer(bool enable);

  BTReaderDriver& myReader() { return *myReader_; }
  btreader& btr() { return myReader_->myReader(); }
  std::int32_t readerStateValue() const { return readerState_.load(); }
  std::int64_t samDelayValue() const { return samDelay_.load(); }
  std::string currentName() const;
  Bytes currentImage() const;

  // The failure message of a read code (the error's domain).
  static std::string messageForCode(int code);

  // ---- SIM operations and further operations (sr_id_card_reader_sim.cpp, library
  // zizar_sr_sim). They take turns on one serial queue of the facade; a call made
  // inside a turn (a delegate closing the reader from its callback) runs at once.
  int readSimICCID(const std::string& text);  // 0; ReadICCIDsuccessBackWithData
  // YES; writeCardResultBackWithData. Absent or malformed values fail (-1 SMS
  // centre, -2 IMSI) before anything is opened or sent.
  bool writeSimCardWithNo(const std::optional<std::string>& imsi, const std::optional<std::string>& smsCentre);
  std::shared_ptr<SRIDReadCardInfo> readCardInfo(const std::string& text);  // synchronous
  // Takes 1 s. While another operation uses the reader, the close follows
  // once it is free (without the pause).
  void closeReader();
  // Closes the open reader session once no operation uses the reader, on
  // the SIM queue; returns at once (a plugin's resetReader: the reader then
  // advertises again and a new scan finds it).
  void closeSessionWhenFree();
  bool connectStatus() const;
  bool openReader(const std::string& name);  // NO when no device-list entry has the name
  bool openReaderWithCBManager(const platform::ble::PeripheralPtr& peripheral,
                               const std::shared_ptr<platform::ble::CentralManager>& manager);
  bool cardPoweron();
  void cardPoweroff();
  std::string transmitAPDU(const std::string& apdu);
  static std::optional<Bytes> hexStringToByte(std::string_view text);
  std::string queryUsimNo();
  std::string queryImsi(bool second);
  std::string insertCardIccidImsiNumber(const std::optional<std::string>& script, const std::string& iccid,
                                        const std::optional<std::string>& imsi,
                                        const std::optional<std::string>& number);
  std::string execOneOrderSimCardNo(const std::string& apdu, const std::string& simCardNo);
  int readSimICCIDIMSI();
  int readIMSI();
  int readMobileCardSN();
  int readMobileCardSN_kx();
  int readMobileCardInfo();
  int writeMobileCard(const std::string& userData);
  int readCardMSGNumber();
  int readPhoneNumber();
  int writeIMSI(const std::optional<std::string>& imsi);
  int writeMSGNumberNumber(const std::optional<std::string>& number, std::uint8_t unused);
  float getVoltage();
  SRDeviceInfo getDeviceInfo();
  std::string getSDKVersion() const;
  void setServerIPAndPort(const std::string& host, std::int32_t port);
  void setServerIpAndPortSerVerSndIpAndPortSnd(const std::string& host, std::int32_t port,
                                              const std::string& sndHost, std::int32_t sndPort);
  std::int32_t refreshServerList();
  bool setBusinessData(const std::string& json);
  void setAppSecretKey(const std::string& key);
  std::shared_ptr<SRIDReadCardInfo> idReadCardInfo() const;
  std::string imsi() const;
  bool isProcessing() const;
  // RSA routines (sr_rsa.h): SHA-256 PKCS #1 v1.5 signature; a DER
  // certificate's RSA key; encryptInfo with the keys of the settings.
  static Bytes PKCSSignBytesSHA256withRSAPlainData(std::span<const std::uint8_t> data,
                                                   const std::shared_ptr<EVP_PKEY>& privateKey);
  static std::shared_ptr<EVP_PKEY> keyStringToSecKeyRef(std::string_view base64Certificate);
  static Bytes encryptInfo(std::string_view text);

 private:
  struct Read;
  struct Connect;
  void enqueueRead(std::shared_ptr<Read> read);
  void readWorker();
  void readIDThread(const std::shared_ptr<Read>& read);
  void readId(const std::shared_ptr<Read>& read, int code);
  void reportFailure(const std::shared_ptr<Read>& read, int code);
  void timeOut(const std::shared_ptr<Read>& read);
  void sendSuccess(const std::shared_ptr<Read>& read, const SRResultData& data);
  void sendFailure(const std::shared_ptr<Read>& read, const SRError& error, bool logMissing);
  std::shared_ptr<Read> activeRead() const;
  // Marks the calling thread as answering `to` (answeringTag) for its life.
  class Answering {
   public:
    explicit Answering(const AnswerTo& to);
    ~Answering();
    Answering(const Answering&) = delete;
    Answering& operator=(const Answering&) = delete;

   private:
    const std::string* previous_;
  };
  // A call into a delegate, from loading it out of its slot to the call's
  // end; forgetDelegate waits for the calls into its delegate.
  class DelegateCall {
   public:
    DelegateCall(const SRIDCardReader& facade, const std::atomic<SRIDCardReaderDelegate*>& slot);
    ~DelegateCall();
    DelegateCall(const DelegateCall&) = delete;
    DelegateCall& operator=(const DelegateCall&) = delete;
    SRIDCardReaderDelegate* operator->() const { return d_; }
    explicit operator bool() const { return d_ != nullptr; }
    bool implements(SRDelegateOp op) const { return d_ && d_->implements(op); }

   private:
    const SRIDCardReader& facade_;
    SRIDCardReaderDelegate* d_;
  };
  void beginUse();
  void endUse();
  // The reader became free (no use), or its session closed: runs what waited.
  void afterFree();
  // The reader's session would be lost to a scan restart now (useMu_ held).
  bool scanMustWait() const;
  void restartScanNow();
  void finishClose();
  void closeSessionForHandOver(platform::RunLoop& loop);
  void awaitSessionDown(platform::RunLoop& loop);
  const std::atomic<SRIDCardReaderDelegate*>& readDelegate(const std::shared_ptr<Read>& read) const;
  platform::ble::PeripheralPtr connectedDevice() const;

  std::unique_ptr<BTReaderDriver> myReader_;
  std::unique_ptr<BTReaderDriverServer> server_;
  std::atomic<SRIDCardReaderDelegate*> delegate_{nullptr};
  std::mutex answersMu_;
  std::vector<std::weak_ptr<AnswerTo>> answers_;  // of the operations under way
  mutable std::mutex callsMu_;  // the calls below
  mutable std::condition_variable_any callsDone_;
  // The delegate calls under way, each with its thread.
  mutable std::vector<std::pair<SRIDCardReaderDelegate*, std::thread::id>> calls_;
  Options options_;

  mutable std::mutex mu_;  // the fields below
  platform::ble::PeripheralPtr currentDeviceProperty_;  // handed in or found
  platform::ble::PeripheralPtr currentDeviceField_;     // connected last
  std::string currentName_;
  Bytes currentImage_;
  std::shared_ptr<platform::ble::CentralManager> cbManager_;
  std::shared_ptr<platform::ble::CentralManager> manager_;  // the own scan's
  std::vector<platform::ble::PeripheralPtr> currentList_;
  std::string readerName_;
  platform::ble::PeripheralPtr scanFound_;  // the reader of that name the own scan found
  ReaderPathList deviceList_;
  std::shared_ptr<Connect> connect_;  // the connection under way
  std::shared_ptr<Read> activeRead_;  // the read whose session runs
  std::vector<std::weak_ptr<Read>> timedReads_;  // reads whose timer may be pending
  RotationState rotation_;

  // Scan restarts and hand-overs never interleave: the scan's emptying of the
  // lists would drop the data path being connected.
  std::mutex scanMu_;
  mutable std::mutex useMu_;  // the fields below
  int uses_ = 0;               // connections, reads, SIM turns and ReaderUses under way
  int parkedUses_ = 0;         // ReaderUses of hand-overs waiting for the reader to be free
  bool closing_ = false;       // a close runs: connections wait for it
  bool refreshPending_ = false;
  bool closePending_ = false;
  // Queues the close that waited as a SIM turn (set by the SIM side, which
  // alone asks for closes).
  std::function<void()> closeInATurn_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);

  std::atomic<bool> isCurrent_{false};
  std::atomic<std::int32_t> readerState_{0};
  std::atomic<std::int64_t> samDelay_{0};
  // One read at a time on the one driver: reads queue for the facade's one
  // read thread, started with the first read and kept for the next ones.
  std::mutex readQueueMu_;  // the fields below
  std::condition_variable_any readQueueCv_;
  std::deque<std::shared_ptr<Read>> readQueue_;
  bool readerIdle_ = false;   // the read thread waits for a read
  bool readHanded_ = false;   // work handed to it, counted for a virtual clock
  bool stopReads_ = false;
  std::thread readThread_;
  std::atomic<int> runningReads_{0};  // threads that use this object
  // The SIM side (sr_id_card_reader_sim.cpp), made on first use.
  struct SimSide;
  SimSide& sim() const;
  mutable std::once_flag simOnce_;
  mutable std::shared_ptr<SimSide> sim_;
};

}  // namespace sr
