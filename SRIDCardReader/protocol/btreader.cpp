// btreader: connection, the request primitive, the SR command set, the
// reader list and the transport's reports.
#include "SRIDCardReader/protocol/btreader.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "SRIDCardReader/protocol/btreader_telecom_state.h"
#include "SRIDCardReader/transport/direct_write_mode.h"
#include "SRIDCardReader/protocol/reader_commands.h"
#include "platform/log.h"

namespace sr {

// Turns reader commands into blocking exchanges and keeps the lists of found and connected
// readers. A command gets its frame and calls send_cmd_to_readerPara_lenResponseResponse_len,
// which takes the turn, empties the buffer, writes, and sleeps until a transport report ends the
// wait or the deadline passes. Other reports update the lists under stateMu_ and tell the delegate
// after releasing it. Scanning runs beside this: startScan arms a refresh timer, and openReader
// looks up a name among the readers reported so far. The adapter at the end passes transport calls
// on to the shared ISControlManager.
btreader::btreader(ReaderTransport& transport)
    : transport_(transport), telecom_(std::make_unique<TelecomState>()) {
  telecom_->sessionKey = initialSessionKey();
  // Registered last, because from here on the transport may report into this object.
  transport_.setDelegate(this, this);
}

btreader::~btreader() {
  transport_.setDelegate(nullptr, nullptr);
  std::lock_guard<std::mutex> lk(timerMu_);
  if (refreshDeviceListTimer_) refreshDeviceListTimer_->invalidate();
}

// --- connection --------------------------------------------------------------

bool btreader::connectBtUsingCBManager(const platform::ble::PeripheralPtr& peripheral,
                                       const std::shared_ptr<platform::ble::CentralManager>& manager) {
  transport_.connectBtUsingCBManager(peripheral, manager);
  // True says only that the request was handed on; the connection itself arrives through
  // readConnected.
  return true;
}

void btreader::disconnectBt(const platform::ble::PeripheralPtr&) {
  ReaderPathPtr first;
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    if (connectedList_.empty()) return;
    // Copied so that stateMu_ is free during the wait for the turn, which can last as long as a
    // whole request; reports need that mutex meanwhile.
    first = connectedList_.front();
  }
  std::lock_guard<RequestTurn> obj(objectLock_);  // waits for a request in flight
  isConnected_.store(false);
  transport_.disconnectDevice(first);
}

void btreader::setVorir(bool on) { transport_.setDirectWriteMode(on); }

// --- the primitive -----------------------------------------------------------

void btreader::RequestTurn::lock() {
  std::unique_lock<std::mutex> lk(mu_);
  const auto me = std::this_thread::get_id();
  // A nested call on the owning thread only deepens the turn: depth 1 becomes 2, and two unlocks
  // are then needed to free it.
  if (depth_ > 0 && owner_ == me) {
    ++depth_;
    return;
  }
  ++waiters_;
  platform::clock().wait(cv_, lk, [this] { return depth_ == 0; });
  --waiters_;
  // Whoever gets the turn settles the count, even a thread that arrived after the release and
  // never slept.
  if (handed_) {
    handed_ = false;
    platform::activity::take(1);  // the wake-up the release counted
  }
  owner_ = me;
  depth_ = 1;
}

void btreader::RequestTurn::unlock() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (--depth_ > 0) return;
    owner_ = {};
    // Several waiters may wake, but one takes the turn, so one release is counted once; handed_
    // blocks a second count until it is settled.
    if (waiters_ > 0 && !handed_) {
      // A virtual clock must not move time on before the next request runs.
      platform::activity::add(1);
      handed_ = true;
    }
  }
  cv_.notify_all();
}


int btreader::send_cmd_to_readerPara_lenResponseResponse_len(const std::uint8_t* request,
                                                             std::uint16_t para_len,
                                                             std::span<std::uint8_t> response,
                                                             std::uint16_t* response_len) {
  if (platform::isMainThread())
    platform::logWarn("reader request on the main thread: its reply cannot arrive before the deadline");
  std::lock_guard<RequestTurn> obj(objectLock_);
  {
    // Clearing must come before the write: afterwards it could wipe the new reply or a failure
    // signal. It also drops late bytes of an earlier request that timed out.
    std::lock_guard<std::mutex> lk(lock);
    g_bleBuf.clear();
    signalled_ = false;
  }
  // `lock` is free during the write: a write failure may be reported on this
  // thread from inside it.
  transport_.writeData(Bytes(request, request + para_len));

  std::unique_lock<std::mutex> lk(lock);
  // A signal that came during the write found waiting_ false and was not counted; signalled_ is
  // already true then, so the wait below returns at once.
  waiting_ = true;
  platform::clock().waitUntil(data_is_ready, lk, platform::deadlineAfter(kReplyWait),
                              [this] { return signalled_; });
  waiting_ = false;
  if (handed_) {
    handed_ = false;
    platform::activity::take(1);  // the wake-up the signaller counted
  }
  // This is a reference into the shared buffer, valid only while lk is held, so the copy is made
  // before returning.
  const Bytes& got = g_bleBuf.bytes();
  const std::size_t n = got.size();
  // Only the byte count decides. A timeout, failed write or disconnect with 4 bytes or fewer gives
  // -1; 5 or more give 0 however the wait ended, so callers must judge the frame themselves.
  if (n <= 4) {
    *response_len = static_cast<std::uint16_t>(n);
    return -1;
  }
  if (n > response.size() || n > 0xFFFF) {
    platform::logWarn(platform::stringPrintf(
        "reader reply of %zu bytes exceeds the %zu-byte response buffer", n, response.size()));
    *response_len = 0;
    return -1;
  }
  std::memcpy(response.data(), got.data(), n);
  *response_len = static_cast<std::uint16_t>(n);
  return 0;
}

// The caller holds `lock`. When a complete reply is followed by a disconnect before the request
// wakes, handed_ keeps the count at one, matching the single take in the request.
void btreader::signalLocked() {
  if (waiting_ && !signalled_ && !handed_) {
    // A virtual clock must not move time on before the woken request runs.
    platform::activity::add(1);
    handed_ = true;
  }
  signalled_ = true;
  data_is_ready.notify_all();
}

// --- SR commands -------------------------------------------------------------

int btreader::smallCommand(std::uint8_t c, std::span<std::uint8_t> data, std::int32_t* length) {
  const Bytes req = srCommand(c);
  std::uint8_t reply[kSmallReply];
  std::uint16_t len = 0;
  const int r = send_cmd_to_readerPara_lenResponseResponse_len(req.data(), req.size(), reply, &len);
  // Byte 5 must be 0 and the data starts at byte 6. A 12-byte reply yields 12 - 7 = 5 bytes, 6 to
  // 10, leaving out the last one; the minimum of 10 therefore means at least 3 data bytes.
  if (r != 0 || len < 10 || reply[5] != 0) return -3;
  const std::size_t n = len - 7u;
  if (n > data.size()) return -3;
  std::memcpy(data.data(), reply + 6, n);
  *length = static_cast<std::int32_t>(n);
  return 0;
}

int btreader::cardPoweronLength(std::span<std::uint8_t> data, std::int32_t* length) {
  return smallCommand(cmd::kPowerOn, data, length);
}
int btreader::getVersionLength(std::span<std::uint8_t> data, std::int32_t* length) {
  return smallCommand(cmd::kVersion, data, length);
}
int btreader::getSerialNumLength(std::span<std::uint8_t> data, std::int32_t* length) {
  return smallCommand(cmd::kSerial, data, length);
}

int btreader::cardTransmitApdulenResponseReslen(const std::uint8_t* apdu, std::int32_t apdulen,
                                                std::span<std::uint8_t> response,
                                                std::int32_t* reslen) {
  if (apdulen < 0 || static_cast<std::size_t>(apdulen) > kMaxApdu) return -3;
  const Bytes req = apduRequest(apdu, static_cast<std::size_t>(apdulen));
  std::uint8_t reply[kApduReply];
  std::uint16_t len = 0;
  const int r = send_cmd_to_readerPara_lenResponseResponse_len(req.data(), req.size(), reply, &len);
  // The minimum is lower than in smallCommand because a card may answer briefly: 9 bytes carry 2
  // bytes of data. A full 300-byte reply carries 293.
  if (r != 0 || len < 8 || reply[5] != 0) return -3;
  const std::size_t n = len - 7u;
  if (n > response.size()) return -3;
  std::memcpy(response.data(), reply + 6, n);
  *reslen = static_cast<std::int32_t>(n);
  return 0;
}

// Unlike smallCommand, this neither tests byte 5 nor strips the frame, and failure stays -1
// instead of becoming -3.
int btreader::passThrough(const std::uint8_t* req, std::uint16_t len,
                          std::span<std::uint8_t> response, std::uint16_t* response_len) {
  return send_cmd_to_readerPara_lenResponseResponse_len(req, len, response, response_len);
}

int btreader::openidResponse_len(std::span<std::uint8_t> response, std::uint16_t* response_len) {
  const Bytes req = srCommand(cmd::kOpenId);
  return passThrough(req.data(), req.size(), response, response_len);
}
int btreader::closeidResponse_len(std::span<std::uint8_t> response, std::uint16_t* response_len) {
  const Bytes req = srCommand(cmd::kCloseId);
  return passThrough(req.data(), req.size(), response, response_len);
}
int btreader::resetidResponse_len(std::span<std::uint8_t> response, std::uint16_t* response_len) {
  const Bytes req = srCommand(cmd::kResetId);
  return passThrough(req.data(), req.size(), response, response_len);
}
int btreader::authidPara_lenResponseResponse_len(const std::uint8_t* para, std::uint16_t para_len,
                                                 std::span<std::uint8_t> response,
                                                 std::uint16_t* response_len) {
  // The caller's bytes go out unchanged, so para must already be a complete request frame.
  return passThrough(para, para_len, response, response_len);
}
int btreader::readinfoPara_lenResponseResponse_len(const std::uint8_t* para,
                                                   std::uint16_t para_len,
                                                   std::span<std::uint8_t> response,
                                                   std::uint16_t* response_len) {
  return passThrough(para, para_len, response, response_len);
}

// --- reader list and scan ----------------------------------------------------

void btreader::startScan() {
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    deviceList_.clear();
    connectedList_.clear();
  }
  transport_.clearList();
  // Registers again, since another btreader on the same transport may have put itself in after
  // this one was constructed.
  transport_.setDelegate(this, this);
  transport_.stopScaning();
  transport_.scanDeviceList(1);
  {
    // Fetched before taking stateMu_, so the transport is not called with that mutex held.
    ReaderPathList connected = transport_.connectedAccessory();
    std::lock_guard<std::mutex> lk(stateMu_);
    connectedList_ = std::move(connected);
  }
  std::lock_guard<std::mutex> lk(timerMu_);
  // Without this, a second startScan would leave two timers refreshing the list.
  if (refreshDeviceListTimer_) refreshDeviceListTimer_->invalidate();
  refreshDeviceListTimer_ =
      platform::Timer::scheduled(platform::secondsF(1.0), true, [this] { refreshList(); });
}

void btreader::refreshList() {
  auto refresh = [this] {
    {
      std::lock_guard<std::mutex> lk(stateMu_);
      deviceList_.clear();
      connectedList_.clear();
    }
    transport_.stopScaning();
    transport_.scanDeviceList(1);
  };
  // Held while the gate runs, so setScanGate returns only once a running refresh is over; a gate
  // that called setScanGate itself would deadlock.
  std::lock_guard<std::mutex> gate(gateMu_);
  if (scanGate_)
    scanGate_(refresh);
  else
    refresh();
}

void btreader::setScanGate(ScanGate gate) {
  std::lock_guard<std::mutex> lk(gateMu_);
  scanGate_ = std::move(gate);
}

void btreader::stopScan() {
  {
    std::lock_guard<std::mutex> lk(timerMu_);
    if (refreshDeviceListTimer_) refreshDeviceListTimer_->invalidate();
    refreshDeviceListTimer_.reset();
  }
  transport_.stopScaning();
}

bool btreader::isBLEPowerON() const { return transport_.isLECapableHardware(); }

int btreader::openReader(const std::string& name) {
  std::lock_guard<std::mutex> my(mylock);
  ReaderPathPtr entry;
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    if (!name.empty()) {
      for (const auto& p : deviceList_) {
        // Comparing optionals lets a reader without a name simply not match. With duplicate names
        // the first entry wins.
        if (p && p->name() == std::optional<std::string>(name)) {
          entry = p;
          break;
        }
      }
    }
  }
  if (!entry) return -1;
  {
    std::lock_guard<std::mutex> lk(timerMu_);
    // A refresh during the connect would empty connectedList_, and the check at the end would then
    // report failure.
    if (refreshDeviceListTimer_) refreshDeviceListTimer_->invalidate();
  }
  transport_.stopScaning();
  waitConnect_.store(true);
  transport_.connectDevice(entry);
  waitConnect_.store(false);
  std::lock_guard<std::mutex> lk(stateMu_);
  // Success is read from the list: 0 needs an entry at this moment, put there by readConnected or
  // left from startScan.
  return connectedList_.empty() ? -1 : 0;
}

void btreader::closeReader() {
  isReceiveOK_.store(false);
  {
    std::lock_guard<std::mutex> lk(timerMu_);
    if (refreshDeviceListTimer_) refreshDeviceListTimer_->invalidate();
  }
  transport_.stopScaning();
  ReaderPathList connected;
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    // The list is taken out first because accessoryDidDisconnect locks stateMu_ too; a report made
    // inside disconnectDevice would otherwise deadlock. This does not wait for a request in
    // flight, as disconnectBt does.
    connected.swap(connectedList_);
  }
  for (const auto& p : connected) transport_.disconnectDevice(p);
}

ReaderPathList btreader::deviceList() const {
  std::lock_guard<std::mutex> lk(stateMu_);
  return deviceList_;
}

ReaderPathList btreader::connectedList() const {
  std::lock_guard<std::mutex> lk(stateMu_);
  return connectedList_;
}

// --- transport reports -------------------------------------------------------

void btreader::accessoryDidReadDataData(const ReaderPathPtr&, const Bytes& data) {
  std::lock_guard<std::mutex> lk(lock);
  // A reply may come in pieces; the request sleeps on while the assembler answers Pending.
  if (g_bleBuf.append(data) != ReplyAssembler::Outcome::Pending) signalLocked();
}

void btreader::accessoryDidFailToWriteDataError(const ReaderPathPtr&, const Error&) {
  std::lock_guard<std::mutex> lk(lock);
  // The buffer is left alone, so a request with nothing received ends with -1 now instead of at
  // the deadline.
  signalLocked();
}

void btreader::accessoryDidDisconnect(const ReaderPathPtr& path) {
  isConnected_.store(false);
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    connectedList_.clear();
  }
  {
    std::lock_guard<std::mutex> lk(lock);
    // Frees a waiting request before the delegate is told, so it need not sit out its 2 s.
    signalLocked();
  }
  if (auto* d = delegate_.load()) d->onReaderStateChangeState(path ? path->name().value_or("") : "", 0);
  std::lock_guard<std::mutex> lk(stateMu_);
  currentReader_.reset();
}

platform::ble::PeripheralPtr btreader::currentReader() const {
  std::lock_guard<std::mutex> lk(stateMu_);
  return currentReader_;
}

void btreader::readConnected(const ReaderPathPtr& path) {
  // The exchange lets one report through per connection; repeats change nothing and are not passed
  // on until a disconnect clears the flag.
  if (isConnected_.exchange(true)) return;
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    connectedList_ = {path};
  }
  if (auto* d = delegate_.load()) d->onReaderStateChangeState(path ? path->name().value_or("") : "", 2);
}

void btreader::didGetDeviceListAndConnected(const ReaderPathList& devices, const ReaderPathList&) {
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    deviceList_ = devices;
  }
  if (auto* d = delegate_.load()) d->didUpdatePeripheralList(devices);
}

std::int32_t btreader::getRandomNumberTo(std::int32_t lower, std::int32_t upper) {
  // Computed in 64 bits, since the full int32 range has 2^32 values. For 5 to 9 the span is 5, and
  // r = 13 gives 5 + 3 = 8.
  const std::int64_t span = static_cast<std::int64_t>(upper) - lower + 1;
  if (span <= 0) return lower;
  // One generator per thread, because mt19937 may not be shared between threads without a lock.
  thread_local std::mt19937 gen{std::random_device{}()};
  const std::uint32_t r = gen();
  return static_cast<std::int32_t>(lower + static_cast<std::int64_t>(r % static_cast<std::uint64_t>(span)));
}

}  // namespace sr

namespace sr {

namespace {

class IscReaderTransport final : public ReaderTransport {
 public:
  ISControlManager& isc() { return ISControlManager::sharedInstance(); }
  void setDelegate(ISControlManagerDelegate* d, ISControlManagerDeviceList* l) override {
    isc().setDelegate(d);
    isc().setDeviceList(l);
  }
  void connectBtUsingCBManager(const platform::ble::PeripheralPtr& p,
                               const std::shared_ptr<platform::ble::CentralManager>& m) override {
    isc().connectBtUsingCBManager(p, m);
  }
  void writeData(const Bytes& data) override { isc().writeData(data); }
  void connectDevice(const ReaderPathPtr& p) override { isc().connectDevice(p); }
  void disconnectDevice(const ReaderPathPtr& p) override { isc().disconnectDevice(p); }
  void clearList() override { isc().clearList(); }
  void stopScaning() override { isc().stopScaning(); }
  void scanDeviceList(int kind) override { isc().scanDeviceList(kind); }
  ReaderPathList connectedAccessory() const override {
    return ISControlManager::sharedInstance().connectedAccessory();
  }
  bool isLECapableHardware() const override {
    auto m = ISControlManager::sharedInstance().manager();
    // Without a central manager the answer is false, and the null pointer is not dereferenced.
    return m && ISControlManager::sharedInstance().isLECapableHardware(*m);
  }
  // The sr:: prefix is needed: the bare name would find this member and recurse without end.
  void setDirectWriteMode(bool on) override { sr::setDirectWriteMode(on); }
};

}  // namespace

ReaderTransport& iscReaderTransport() {
  // Never deleted, so a btreader destroyed during process exit can still call setDelegate on it.
  static IscReaderTransport* t = new IscReaderTransport;
  return *t;
}

}  // namespace sr
