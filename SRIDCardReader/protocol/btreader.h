// btreader: the reader command protocol of the SR driver. Each reader
// operation becomes one request written over the transparent-UART transport,
// and waits at most 2 s (platform clock) for the reader's complete reply.
//
// Requests take turns on the object's own lock; the reply buffer and the
// "signalled" flag live under `lock`. The transport's reports (main queue)
// append, test and signal under `lock`; a write failure reported inside
// writeData on the requesting thread finds `lock` free, because the request
// releases it around the write. A request must never run on the thread that
// delivers the transport's reports.
//
// Telecom-type readers (type-prefixed frames, triple-DES session layer, SM4
// step answers) are driven by the telecom operations further down; their keys,
// mode and request buffer serve one card read at a time under their own mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "SRIDCardReader/codec/bytes.h"
#include "SRIDCardReader/protocol/reader_transport.h"
#include "SRIDCardReader/protocol/reply_assembler.h"
#include "SRIDCardReader/protocol/telecom_keys.h"
#include "SRIDCardReader/protocol/tlv.h"
#include "platform/run_loop.h"

namespace sr {

// The telecom reader's description, 78 bytes of characters (`__devinfo`).
struct DevInfo {
  char mfrs[5];
  char hVer[8];
  char model[7];
  char sn[25];
  char Product_date[9];
  char auth_str[24];
};
static_assert(sizeof(DevInfo) == 78);

// The relay's reply handling (pure): the reply frame of a type-0x09 request
// of the given class (relayClassOf: 0 plain, 1 sealed, 2 card command) into
// response. 0, or -1 / -3 as the relay answers.
int relayClassOf(const std::uint8_t* payload, std::size_t length);
int relayReply(int relayClass, const SessionKey& key, const std::uint8_t* reply, std::size_t rlen,
               std::span<std::uint8_t> response, std::uint16_t* response_len);

// The card of the own loop's F2 frame: the 256-byte text at offset 9 and the
// portrait (length at 266, little-endian, from 268). None when the frame is
// not an F2 frame with status 0 or is shorter than its text and portrait.
struct F2Card {
  Bytes text;
  Bytes image;
};
std::optional<F2Card> parseF2(const std::uint8_t* frame, std::size_t length);

// The session driver's side. Every operation is optional (no-op by default).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
class btreaderDelegate {
 public:
  virtual ~btreaderDelegate() = default;
  virtual void didUpdatePeripheralList(const ReaderPathList& list) {}
  virtual void didConnected() {}
  // state 2 connected, 0 disconnected.
  virtual void onReaderStateChangeState(const std::string& readerName, std::int32_t state) {}
  // From the own card-read loop only: the card's 128 UTF-16 code units (as
  // UTF-8), its portrait, the loop's result.
  virtual void idName(const std::string& text) {}
  virtual void idImage(const Bytes& image) {}
  virtual void id_readState(std::int32_t state) {}
};
#pragma GCC diagnostic pop

class btreader final : public ISControlManagerDelegate, public ISControlManagerDeviceList {
 public:
  // The primitive's longest wait for a reply.
  static constexpr platform::Duration kReplyWait = std::chrono::seconds(2);
  // The 0x11/0x26/0x28 replies are read into 64 bytes, the 0x12 reply into 300.
  static constexpr std::size_t kSmallReply = 64;
  static constexpr std::size_t kApduReply = 300;

  // Becomes the transport's data and device-list delegate. The transport
  // outlives this object.
  explicit btreader(ReaderTransport& transport = iscReaderTransport());
  ~btreader() override;
  btreader(const btreader&) = delete;
  btreader& operator=(const btreader&) = delete;

  // Not owned; the session driver sets itself and outlives this object.
  void setDelegate(btreaderDelegate* d) { delegate_.store(d); }
  btreaderDelegate* delegate() const { return delegate_.load(); }

  // --- connection --------------------------------------------------------
  bool connectBtUsingCBManager(const platform::ble::PeripheralPtr& peripheral,
                               const std::shared_ptr<platform::ble::CentralManager>& manager);
  void disconnectBt(const platform::ble::PeripheralPtr& peripheral);
  // The process-wide direct-write mode flag ("KT" readers).
  void setVorir(bool on);
  bool is_connected() const { return isConnected_.load(); }
  // The transport still holds a connected reader (its disconnect report,
  // and with it the state report, is still to come).
  bool transportHoldsReader() const { return !transport_.connectedAccessory().empty(); }

  // --- the primitive -----------------------------------------------------
  // Writes the request and waits up to 2 s for a complete reply. 0 when more
  // than 4 bytes were received (then copied into response, *response_len =
  // their number), else -1 with *response_len = the bytes received. A reply
  // longer than response answers -1 with *response_len = 0, copying nothing.
  int send_cmd_to_readerPara_lenResponseResponse_len(const std::uint8_t* request,
                                                     std::uint16_t para_len,
                                                     std::span<std::uint8_t> response,
                                                     std::uint16_t* response_len);

  // --- SR commands (55 AA frames) ----------------------------------------
  // 0 and the reply's data (reply length - 7 bytes) in data / *length, else -3.
  int cardPoweronLength(std::span<std::uint8_t> data, std::int32_t* length);
  // -3 for an APDU over 293 bytes (nothing sent).
  int cardTransmitApdulenResponseReslen(const std::uint8_t* apdu, std::int32_t apdulen,
                                        std::span<std::uint8_t> response, std::int32_t* reslen);
  int getVersionLength(std::span<std::uint8_t> data, std::int32_t* length);
  int getSerialNumLength(std::span<std::uint8_t> data, std::int32_t* length);
  // The primitive's result and the reply frame as received.
  int openidResponse_len(std::span<std::uint8_t> response, std::uint16_t* response_len);
  int closeidResponse_len(std::span<std::uint8_t> response, std::uint16_t* response_len);
  int resetidResponse_len(std::span<std::uint8_t> response, std::uint16_t* response_len);
  int authidPara_lenResponseResponse_len(const std::uint8_t* para, std::uint16_t para_len,
                                         std::span<std::uint8_t> response,
                                         std::uint16_t* response_len);
  int readinfoPara_lenResponseResponse_len(const std::uint8_t* para, std::uint16_t para_len,
                                           std::span<std::uint8_t> response,
                                           std::uint16_t* response_len);

  // --- reader list and scan ----------------------------------------------
  void startScan();
  // The scan refresh timer's action; it runs through the scan gate, if any.
  void refreshList();
  // Decides whether a scan refresh may run now and runs it inside (none: it
  // always runs). The SR facade skips the refresh while its reader is in use.
  using ScanGate = std::function<void(const std::function<void()>& refresh)>;
  void setScanGate(ScanGate gate);
  void stopScan();
  bool isBLEPowerON() const;
  // 0 when the named reader of the list got connected, else -1.
  int openReader(const std::string& name);
  void closeReader();
  ReaderPathList deviceList() const;
  ReaderPathList connectedList() const;
  // Cleared when the reader disconnects; nothing sets it.
  platform::ble::PeripheralPtr currentReader() const;
  bool waitConnect() const { return waitConnect_.load(); }
  bool isReceiveOK() const { return isReceiveOK_.load(); }
  void setIsReceiveOK(bool v) { isReceiveOK_.store(v); }

  // --- transport reports (ISControlManagerDelegate, ISControlManagerDeviceList)
  void accessoryDidDisconnect(const ReaderPathPtr& path) override;
  void accessoryDidReadDataData(const ReaderPathPtr& path, const Bytes& data) override;
  void accessoryDidFailToWriteDataError(const ReaderPathPtr& path, const Error& error) override;
  void readConnected(const ReaderPathPtr& path) override;
  void didGetDeviceListAndConnected(const ReaderPathList& devices,
                                    const ReaderPathList& connected) override;

  // lower + (random mod (upper - lower + 1)); lower when the range is empty or reversed.
  static std::int32_t getRandomNumberTo(std::int32_t lower, std::int32_t upper);

  // --- telecom readers (type-prefixed frames) -----------------------------
  // Reader key := key XOR the reader key mask. Returns 0.
  int setKey(const std::uint8_t key[16]);
  int trans_idApdulenResponseResponse_len(const std::uint8_t* payload, std::uint16_t apdulen,
                                          std::span<std::uint8_t> response,
                                          std::uint16_t* response_len);
  int read_dlwx0ResponseReslen(DevInfo* info, std::span<std::uint8_t> response,
                               std::uint16_t* reslen);
  int read_dlwx1Len(std::span<std::uint8_t> response, std::uint16_t* len);
  int read_dlwx2InlenOutbufOutlen(const std::uint8_t* in, std::uint16_t inlen,
                                  std::span<std::uint8_t> outbuf, std::uint16_t* outlen);
  int read_dlwx3InlenOutbufOutlen(const std::uint8_t* in, std::uint16_t inlen,
                                  std::span<std::uint8_t> outbuf, std::uint16_t* outlen);
  int read11Outlen(std::span<std::uint8_t> outbuf, std::uint16_t* outlen);
  int read11_1Outlen(std::span<std::uint8_t> outbuf, std::uint16_t* outlen);
  int read22InlenOutbufOutlen(const std::uint8_t* in, std::uint16_t inlen,
                              std::span<std::uint8_t> outbuf, std::uint16_t* outlen);
  int read22_1InlenOutbufOutlen(const std::uint8_t* in, std::uint16_t inlen,
                                std::span<std::uint8_t> outbuf, std::uint16_t* outlen);
  int read33InlenOutbufOutlen(const std::uint8_t* in, std::uint16_t inlen,
                              std::span<std::uint8_t> outbuf, std::uint16_t* outlen);
  int read33_1InlenOutbufOutlen(const std::uint8_t* in, std::uint16_t inlen,
                                std::span<std::uint8_t> outbuf, std::uint16_t* outlen);
  void setBeep();
  int close_dlwx_reader();
  // 0 no usable card answer, 1 an "X-SR" reader, 2 another telecom reader.
  std::int32_t readerMode() const;
  // The current session key (tests and the simulated readers' checks).
  SessionKey sessionKey() const;

  // --- the own card-read loop ---------------------------------------------
  // Runs the loop on the calling thread and answers its result.
  std::int32_t readidPortRetry(const std::string& host, std::int32_t port, std::int32_t retry);
  void startReadIDThread();
  void readReaderIDInBackgroundThread();
  bool connectToServer(std::int64_t timeout, const std::string& host, const std::string& port);
  int send_to_samSendlenResponseResponse_len(const std::uint8_t* request, std::uint16_t sendlen,
                                             std::span<std::uint8_t> response,
                                             std::uint16_t* response_len);
  void setIDInfo(const Bytes& text256);
  void setIDImage(const Bytes& image);
  void setIDState();
  std::int32_t g_readid_state() const { return readidState_.load(); }
  std::int32_t g_retry_count() const { return retryCount_.load(); }
  void setG_retry_count(std::int32_t n) { retryCount_.store(n); }
  int srvSocket() const { return srvSocket_.load(); }

 private:
  struct TelecomState;
  int smallCommand(std::uint8_t c, std::span<std::uint8_t> data, std::int32_t* length);
  int passThrough(const std::uint8_t* req, std::uint16_t len, std::span<std::uint8_t> response,
                  std::uint16_t* response_len);
  void signalLocked();
  void closeOwnSocket(int fd);

  // Telecom helpers (btreader_telecom.cpp); the caller holds telecomMu_.
  int infoRequest(std::uint8_t type, Bytes* payload);
  int answerFrame(std::uint8_t cmdByte, std::uint8_t last, const std::uint8_t* data,
                  std::size_t dataLen, std::size_t smSpan, std::span<std::uint8_t> out,
                  std::uint16_t* outlen);
  int tlvStep(std::uint8_t first, const std::uint8_t* in, std::size_t inlen, std::size_t maxIn,
              std::uint8_t cmdByte, const std::uint16_t (*tags)[2], std::size_t ntags,
              bool lastOptional, std::size_t maxData, std::span<std::uint8_t> out,
              std::uint16_t* outlen);
  // The step's payload (`first`, then the input of at most maxIn bytes)
  // relayed to the reader; its reply in resp. 0, or -1.
  int relayStep(std::uint8_t first, const std::uint8_t* in, std::size_t inlen, std::size_t maxIn,
                std::span<std::uint8_t> resp, std::uint16_t* rlen);
  int plainStep(std::uint8_t first, const std::uint8_t* in, std::size_t inlen, std::size_t maxIn,
                std::uint8_t cmdByte, std::size_t maxData, std::span<std::uint8_t> out,
                std::uint16_t* outlen);
  int decryptServerData(const std::uint8_t* in, std::uint16_t inlen, std::size_t maxData,
                        Bytes* data);

  ReaderTransport& transport_;
  std::atomic<btreaderDelegate*> delegate_{nullptr};

  // One request at a time (recursive). The turn is waited for on the
  // platform clock, so a virtual clock never waits out a request that stands
  // in line behind another one.
  class RequestTurn {
   public:
    void lock();
    void unlock();

   private:
    std::mutex mu_;
    std::condition_variable_any cv_;
    std::thread::id owner_;
    int depth_ = 0;
    int waiters_ = 0;
    bool handed_ = false;  // a release woke a waiter: counted as platform work
  };
  RequestTurn objectLock_;                  // disconnectBt waits for a request in flight
  std::mutex lock;                          // the reply buffer and the signalled flag
  std::condition_variable_any data_is_ready;
  ReplyAssembler g_bleBuf;                  // guarded by lock
  bool signalled_ = false;                  // guarded by lock
  bool waiting_ = false;                    // a request waits on data_is_ready (lock)
  bool handed_ = false;                     // its wake-up was counted as platform work (lock)

  mutable std::mutex stateMu_;              // the lists and currentReader
  ReaderPathList deviceList_;
  ReaderPathList connectedList_;
  platform::ble::PeripheralPtr currentReader_;
  std::atomic<bool> isConnected_{false};
  std::atomic<bool> waitConnect_{false};
  std::atomic<bool> isReceiveOK_{false};

  std::mutex mylock;                        // openReader and the own loop
  std::mutex timerMu_;
  std::shared_ptr<platform::Timer> refreshDeviceListTimer_;
  std::mutex gateMu_;                       // held while the gate runs
  ScanGate scanGate_;

  mutable std::recursive_mutex telecomMu_;
  std::unique_ptr<TelecomState> telecom_;

  std::atomic<int> srvSocket_{-1};
  std::string srvAddr_;                     // guarded by mylock
  std::int32_t srvPort_ = 0;                // guarded by mylock
  std::atomic<std::int32_t> retryCount_{5};
  std::atomic<std::int32_t> readidState_{0};
};

}  // namespace sr
