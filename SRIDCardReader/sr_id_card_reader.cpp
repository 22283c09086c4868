#include "SRIDCardReader/sr_id_card_reader.h"

#include <algorithm>
#include <condition_variable>
#include <random>
#include <thread>

#include "SRIDCardReader/driver/bt_reader_driver_server.h"
#include "SRIDCardReader/codec/hex_util.h"
#include "SRIDCardReader/servers/server_list_file.h"
#include "SRIDCardReader/servers/sr_card_text.h"
#include "SRIDCardReader/servers/sr_login_settings.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/user_defaults.h"

namespace sr {

namespace {

constexpr std::int32_t kRetryCount = 6001;
constexpr platform::Duration kConnectWait = std::chrono::seconds(10);
constexpr platform::Duration kWaitStep = std::chrono::milliseconds(200);
// The longest a hand-over waits for the link of the session it closed to go
// down (a module with credits out is given 1.1 s to return them).
constexpr platform::Duration kCloseWait = std::chrono::seconds(3);

std::string upperUuid() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t a, b;
  {
    std::lock_guard<std::mutex> lk(mu);
    a = rng();
    b = rng();
  }
  a = (a & ~0xF000ULL) | 0x4000ULL;                   // version 4
  b = (b & ~(0xC000ULL << 48)) | (0x8000ULL << 48);   // variant 10
  return platform::stringPrintf("%08llX-%04llX-%04llX-%04llX-%012llX",
                                static_cast<unsigned long long>(a >> 32),
                                static_cast<unsigned long long>((a >> 16) & 0xFFFF),
                                static_cast<unsigned long long>(a & 0xFFFF),
                                static_cast<unsigned long long>(b >> 48),
                                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
}

std::string nameOf(const platform::ble::PeripheralPtr& p) {
  return p ? p->name().value_or("") : std::string();
}

// The process-wide facade and the factories that have run. The facade lives
// until the process ends and is never torn down (no exit-order hazards with
// the transport it uses).
std::mutex gInstanceMu;
std::shared_ptr<SRIDCardReader>& heldInstance() {
  static auto* held = new std::shared_ptr<SRIDCardReader>();
  return *held;
}
bool gRanManagerIP = false, gRanAccount = false, gRanInstance = false;

std::shared_ptr<SRIDCardReader> runFactory(bool& ran, const std::string& host, std::int32_t port,
                                           const std::string& account, const std::string& password,
                                           const std::string& key) {
  std::lock_guard<std::mutex> lk(gInstanceMu);
  if (!ran) {
    ran = true;
    // The one replaced is kept alive too: a plugin may still hold it.
    static auto* replaced = new std::vector<std::shared_ptr<SRIDCardReader>>();
    if (heldInstance()) replaced->push_back(heldInstance());
    heldInstance() = std::make_shared<SRIDCardReader>(host, port, account, password, key);
  }
  return heldInstance();
}

}  // namespace

// One card read: its result latch and its time-out timer.
struct SRIDCardReader::Read {
  std::shared_ptr<AnswerTo> answerTo;  // set when the read starts
  std::atomic<bool> delivered{false};  // a taken JSON result went out
  // The latch. The card text takes an open read, so it and a failure or
  // time-out exclude each other; the photo that follows the text closes it.
  enum class Stage { Open, Text, Closed };
  std::atomic<Stage> stage{Stage::Open};
  std::atomic<platform::TimerId> timer{0};
  bool open() const { return stage.load() == Stage::Open; }
  bool take(Stage to) {
    Stage from = Stage::Open;
    return stage.compare_exchange_strong(from, to);
  }
  bool takeLastWord() { return stage.exchange(Stage::Closed) != Stage::Closed; }
  void stopTimer() {
    if (auto id = timer.exchange(0)) platform::RunLoop::main().cancelTimer(id);
  }
};

// One connection started by setLisentPeripheralWithCBManager. Calls that
// hand over the same reader meanwhile wait for it and take its outcome.
struct SRIDCardReader::Connect {
  explicit Connect(platform::ble::PeripheralPtr p) : peripheral(std::move(p)) {}
  const platform::ble::PeripheralPtr peripheral;
  std::atomic<bool> isConnecting{true};
  std::atomic<bool> connectResult{false};
  std::atomic<bool> isTimeout{false};
  std::atomic<bool> done{false};  // connectResult is the outcome

  // A waiting call's run loop, woken when the outcome is known.
  void addWaiter(std::shared_ptr<platform::RunLoop> loop) {
    std::lock_guard<std::mutex> lk(waitersMu);
    waiters.push_back(std::move(loop));
  }
  void finish(bool result) {
    connectResult = result;
    std::lock_guard<std::mutex> lk(waitersMu);
    done = true;
    for (const auto& w : waiters)
      if (auto loop = w.lock()) loop->wakeUp();
    waiters.clear();
  }

 private:
  std::mutex waitersMu;
  std::vector<std::weak_ptr<platform::RunLoop>> waiters;
};

namespace {
// ReaderUses held by the calling thread: a hand-over that waits for the
// reader to be free does not wait for its own caller's.
thread_local int tHeldUses = 0;

// The same reader: the same peripheral, or another central's object for it.
bool sameReader(const platform::ble::PeripheralPtr& a, const platform::ble::PeripheralPtr& b) {
  if (!a || !b) return !a && !b;
  return a == b || a->identifier() == b->identifier();
}
}  // namespace

std::string SRError::description() const {
  return platform::stringPrintf("Error Domain=%s Code=%d UserInfo={delay=%lld}", domain.c_str(),
                                code, static_cast<long long>(delay));
}

std::string SRIDCardReader::messageForCode(int code) {
  switch (code) {
    case -1: return "连接阅读器失败";
    case -3: return "与后台通讯出错";
    case -4: return "检测不到身份证";
    case -5: return "网络超时";
    case -6: return "与阅读器通讯出错";
    case -9: return "连接后台失败";
    case -10: return "无可用后台";
    case -11: return "后台认证失败";
    case -99: return "读取异常";
    default: return "其它错误";
  }
}

// ---------------------------------------------------------------- creation

std::shared_ptr<SRIDCardReader> SRIDCardReader::instanceWithManagerIPPortAccountPasswordKey(
    const std::string& host, std::int32_t port, const std::string& account,
    const std::string& password, const std::string& key) {
  return runFactory(gRanManagerIP, host, port, account, password, key);
}

std::shared_ptr<SRIDCardReader> SRIDCardReader::instanceWithManagerAccountPasswordKey(
    const std::string& account, const std::string& password, const std::string& key) {
  return runFactory(gRanAccount, "", 0, account, password, key);
}

std::shared_ptr<SRIDCardReader> SRIDCardReader::instance() {
  const auto login = srLoginSettings().instance;
  return runFactory(gRanInstance, "", 0, login.account, login.password, login.key);
}

SRIDCardReader::SRIDCardReader(const std::string& host, std::int32_t port,
                               const std::optional<std::string>& account, const std::string& password,
                               const std::string& key, Options options)
    : options_(std::move(options)) {
  // The login key: none for an odd length or a character outside 0-9, A-F.
  std::optional<Bytes> keyBytes = HexUtil::hexStringToByte(key);
  if (keyBytes && keyBytes->empty()) keyBytes.reset();
  // An empty host counts as no manager server (the driver keeps the login).
  const std::optional<std::string>& driverAccount = account;
  if (options_.transport)
    myReader_ = std::make_unique<BTReaderDriver>(host, port, driverAccount, password, keyBytes,
                                                 *options_.transport, options_.logOptions);
  else
    myReader_ = std::make_unique<BTReaderDriver>(host, port, driverAccount, password, keyBytes,
                                                 iscReaderTransport(), options_.logOptions);
  myReader_->setDelegate(this);
  server_ = std::make_unique<BTReaderDriverServer>(*myReader_);
  myReader_->setReaderMode(true);
  // The scan refresh timer skips its turns while the reader is in use.
  myReader_->myReader().setScanGate([this](const std::function<void()>& refresh) {
    std::lock_guard<std::mutex> scan(scanMu_);
    {
      std::lock_guard<std::mutex> lk(useMu_);
      if (scanMustWait()) return;
    }
    refresh();
  });
  if (!options_.fallbackA || !options_.fallbackB) {
    const auto s = srLoginSettings();
    if (!options_.fallbackA) options_.fallbackA = ServerAddress{s.fallbackAHost, s.fallbackAPort};
    if (!options_.fallbackB) options_.fallbackB = ServerAddress{s.fallbackBHost, s.fallbackBPort};
  }
  // The server-list refresh runs in the background once the driver is whole.
  if (options_.refreshServerList && myReader_->managerIP() && !myReader_->managerIP()->empty() &&
      myReader_->samServiceIP().empty()) {
    ++runningReads_;
    platform::activity::add(1);  // handed over: a virtual clock waits for it
    std::thread([this] {
      platform::activity::TrackThread tracked;
      platform::activity::take(1);
      server_->checkSamService();
      --runningReads_;
    }).detach();
  }
}

SRIDCardReader::~SRIDCardReader() {
  alive_->store(false);
  myReader_->myReader().setScanGate(nullptr);
  myReader_->setDelegate(nullptr);
  {
    // Pending read timers must not fire on a facade that is gone.
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& weak : timedReads_)
      if (auto r = weak.lock()) r->stopTimer();
  }
  {
    // Queued reads are dropped; the read in progress runs to its end.
    std::lock_guard<std::mutex> lk(readQueueMu_);
    stopReads_ = true;
    readQueue_.clear();
    if (readerIdle_ && !readHanded_) {
      platform::activity::add(1);  // the read thread runs to its end
      readHanded_ = true;
    }
  }
  readQueueCv_.notify_all();
  // Wait for the threads that use this object (reads, the list refresh). On
  // the main thread the main loop keeps turning: a read's reader replies
  // arrive there.
  while (runningReads_.load() > 0) {
    if (platform::isMainThread())
      platform::RunLoop::main().runFor(std::chrono::milliseconds(5));
    else
      platform::clock().sleepFor(std::chrono::milliseconds(5));
  }
  if (readThread_.joinable()) readThread_.join();
  std::lock_guard<std::mutex> lk(mu_);
  if (manager_) manager_->setDelegate(nullptr);
}

void SRIDCardReader::setCurrentDevice(platform::ble::PeripheralPtr p) {
  std::lock_guard<std::mutex> lk(mu_);
  currentDeviceProperty_ = std::move(p);
}
platform::ble::PeripheralPtr SRIDCardReader::currentDevice() const {
  std::lock_guard<std::mutex> lk(mu_);
  return currentDeviceProperty_;
}
platform::ble::PeripheralPtr SRIDCardReader::connectedDevice() const {
  std::lock_guard<std::mutex> lk(mu_);
  return currentDeviceField_;
}
std::string SRIDCardReader::currentName() const {
  std::lock_guard<std::mutex> lk(mu_);
  return currentName_;
}
Bytes SRIDCardReader::currentImage() const {
  std::lock_guard<std::mutex> lk(mu_);
  return currentImage_;
}
std::shared_ptr<SRIDCardReader::Read> SRIDCardReader::activeRead() const {
  std::lock_guard<std::mutex> lk(mu_);
  return activeRead_;
}

void SRIDCardReader::setServer(const std::string& host, std::int32_t port) {
  std::lock_guard<std::mutex> lk(mu_);
  rotation_.gServerIP = host;
  rotation_.gPort = port;
}
void SRIDCardReader::setSndServer(const std::string& host, std::int32_t port) {
  std::lock_guard<std::mutex> lk(mu_);
  rotation_.sndServerIp = host;
  rotation_.sndServerPort = port;
}
void SRIDCardReader::enableAutoServer(bool enable) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    rotation_.isEnable = enable;
  }
  myReader_->enableAutoServer(enable);
}

// ---------------------------------------------------------------- connection

bool SRIDCardReader::setLisentPeripheralWithCBManager(
    const platform::ble::PeripheralPtr& peripheral,
    const std::shared_ptr<platform::ble::CentralManager>& manager) {
  platform::logInfo("readerName:" + nameOf(peripheral));
  setCurrentDevice(peripheral);
  auto& loop = platform::RunLoop::current();
  // One hand-over at a time: a second one would replace the data path the
  // first connection waits on, and that one would never report.
  //  - The reader whose session is open: YES at once.
  //  - A connection to the same reader under way: this call waits for it and
  //    takes its outcome, failure included.
  //  - A close, or a connection to another reader, under way: wait for it
  //    and look again.
  //  - Another reader's session open: once no operation uses the reader,
  //    that session is closed and this one connected.
  std::shared_ptr<Connect> attempt, joined;
  bool closeFirst = false;
  int parked = 0;  // this thread's uses counted as waiting
  auto park = [&](bool on) {
    const int want = on ? tHeldUses : 0;
    parkedUses_ += want - parked;
    parked = want;
  };
  for (;;) {
    {
      std::lock_guard<std::mutex> scan(scanMu_);
      std::lock_guard<std::mutex> use(useMu_);
      std::lock_guard<std::mutex> lk(mu_);
      if (connect_) {
        if (sameReader(connect_->peripheral, peripheral)) {
          joined = connect_;
          joined->addWaiter(platform::RunLoop::currentShared());
        }
      } else if (!closing_) {
        const bool open = readerState_.load() == 2;
        if (open && sameReader(currentDeviceField_, peripheral)) {
          park(false);
          return true;
        }
        // Uses other than those of calls waiting here (this one included).
        if (!open || uses_ - parkedUses_ - (tHeldUses - parked) <= 0) {
          attempt = std::make_shared<Connect>(peripheral);
          ++uses_;
          closeFirst = open;
          if (closeFirst) {
            closing_ = true;  // connections wait for it
            closePending_ = false;  // a close asked for meanwhile is this one
          } else {
            cbManager_ = manager;
            connect_ = attempt;
          }
        }
      }
      park(!joined && !attempt);
    }
    if (joined || attempt) break;
    loop.runFor(kWaitStep);
  }
  if (joined) {
    loop.runUntil(platform::kForever, [&] { return joined->done.load(); });
    return joined->connectResult.load();
  }
  if (closeFirst) {
    closeSessionForHandOver(loop);
    std::lock_guard<std::mutex> use(useMu_);
    std::lock_guard<std::mutex> lk(mu_);
    closing_ = false;
    cbManager_ = manager;
    connect_ = attempt;
  }
  int r = 0;
  {
    std::lock_guard<std::mutex> scan(scanMu_);
    r = myReader_->openReaderWithManager(peripheral, manager);
  }
  // The wait's own timer: it ends this call's wait only.
  const auto timer = loop.addTimer(kConnectWait, [attempt] { attempt->isTimeout = true; });
  if (r != 0) {
    while (attempt->isConnecting.load() && !attempt->isTimeout.load()) loop.runFor(kWaitStep);
  }
  loop.cancelTimer(timer);
  const bool result = attempt->connectResult.load();
  std::shared_ptr<platform::ble::CentralManager> own;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (result) currentDeviceField_ = peripheral;
    if (connect_ == attempt) connect_.reset();
    own = manager_;
  }
  attempt->finish(result);
  platform::logInfo(std::string("openReader:") + (result ? "yes" : "no"));
  if (own) own->stopScan();
  endUse();
  return result;
}

// The open session belongs to another reader and nothing uses it: it is
// closed, and the hand-over goes on once the close has settled.
void SRIDCardReader::closeSessionForHandOver(platform::RunLoop& loop) {
  platform::logInfo("setLisentPeripheral: another reader's session is open; it is closed first");
  myReader_->closeReader();
  awaitSessionDown(loop);
}

// After a close: waits (up to 3 s) until the link is down and its state report
// has arrived. A later report would end the next connection's wait as failed.
void SRIDCardReader::awaitSessionDown(platform::RunLoop& loop) {
  const auto until = platform::clock().now() + kCloseWait;
  while (myReader_->myReader().transportHoldsReader() && platform::clock().now() < until) loop.runFor(kWaitStep);
  myReader_->flushStateReports();
}

bool SRIDCardReader::setLisentPeripheral(const SRMyPeripheral& entry) {
  // A connected reader does not advertise: when the open session is a
  // reader of that name, it is the one found.
  if (readerState_.load() == 2) {
    platform::ble::PeripheralPtr open;
    std::shared_ptr<platform::ble::CentralManager> manager;
    {
      std::lock_guard<std::mutex> lk(mu_);
      open = currentDeviceField_;
      manager = cbManager_;
    }
    if (open && open->name() == std::optional<std::string>(entry.advName())) {
      platform::logInfo("设置监听：" + entry.advName());
      return setLisentPeripheralWithCBManager(open, manager);
    }
  }
  isCurrent_ = true;
  auto waitingTime = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<platform::ble::CentralManager> old;
  {
    std::lock_guard<std::mutex> lk(mu_);
    readerName_ = entry.advName();
    scanFound_.reset();
    currentList_.clear();
    old = manager_;
  }
  if (old) old->setDelegate(nullptr);
  auto central = platform::ble::CentralManager::create(this, nullptr, options_.backend);
  {
    std::lock_guard<std::mutex> lk(mu_);
    manager_ = central;
  }
  auto& loop = platform::RunLoop::current();
  const auto timer = loop.addTimer(kConnectWait, [waitingTime] { *waitingTime = true; });
  bool result = false;
  for (;;) {
    if (!isCurrent_.load()) {
      platform::logInfo("设置监听：" + entry.advName());
      loop.cancelTimer(timer);
      // The reader this scan found (the property may have been set since by
      // another plugin's hand-over).
      platform::ble::PeripheralPtr found;
      {
        std::lock_guard<std::mutex> lk(mu_);
        found = scanFound_;
      }
      result = setLisentPeripheralWithCBManager(found, central);
      break;
    }
    loop.runFor(kWaitStep);
    if (waitingTime->load()) {
      central->stopScan();
      break;
    }
  }
  loop.cancelTimer(timer);
  return result;
}

void SRIDCardReader::centralManagerDidUpdateState(platform::ble::CentralManager& central) {
  if (central.state() == platform::ble::CentralState::PoweredOn) {
    platform::ble::ScanOptions options;
    options.allowDuplicates = true;
    central.scanForPeripheralsWithServicesOptions({}, options);
    DelegateCall d(*this, delegate_);
    if (d.implements(SRDelegateOp::centralManagerState)) d->centralManagerState("on");
  } else if (central.state() == platform::ble::CentralState::PoweredOff) {
    DelegateCall d(*this, delegate_);
    if (d.implements(SRDelegateOp::centralManagerState)) d->centralManagerState("off");
  }
}

void SRIDCardReader::centralManagerDidDiscoverPeripheralAdvertisementDataRSSI(
    platform::ble::CentralManager&, const platform::ble::PeripheralPtr& peripheral,
    const platform::ble::AdvertisementData&, int) {
  if (!isCurrent_.load() || !peripheral) return;
  std::lock_guard<std::mutex> lk(mu_);
  if (peripheral->name() && *peripheral->name() == readerName_) {
    currentDeviceProperty_ = peripheral;
    scanFound_ = peripheral;
    isCurrent_ = false;
  }
  bool known = false;
  for (const auto& p : currentList_) known = known || p == peripheral;
  if (!known && currentList_.size() < 256) {
    currentList_.push_back(peripheral);
    platform::logDebug(platform::stringPrintf("currentList:%zu", currentList_.size()));
  }
}

void SRIDCardReader::centralManagerDidConnectPeripheral(platform::ble::CentralManager&,
                                                        const platform::ble::PeripheralPtr&) {
  platform::logInfo("has connected");
}

void SRIDCardReader::centralManagerDidFailToConnectPeripheralError(
    platform::ble::CentralManager&, const platform::ble::PeripheralPtr&,
    const platform::ble::OptionalError&) {
  platform::logInfo("connected periphheral failed");
}

void SRIDCardReader::readerState(std::int32_t state) {
  platform::logInfo("readerState");
  std::shared_ptr<Connect> attempt;
  {
    std::lock_guard<std::mutex> lk(mu_);
    attempt = connect_;
  }
  readerState_ = state;
  auto send = [&](const char* text) {
    DelegateCall d(*this, delegate_);
    if (d.implements(SRDelegateOp::readerStateBack))
      d->readerStateBack(text);
    else
      platform::logWarn("调用代理失败");
  };
  if (state == 2) {
    if (attempt) attempt->connectResult = true;
    if (attempt) attempt->isConnecting = false;
    send("true");
  } else if (state == 0) {
    if (attempt) attempt->connectResult = false;
    if (attempt) attempt->isConnecting = false;
    send("false");
    afterFree();  // a scan restart may have waited for the session
  } else if (attempt) {
    attempt->isConnecting = false;
  }
}

// ---------------------------------------------------------------- device list

void SRIDCardReader::didGetDeviceList(const ReaderPathList& list) {
  platform::logDebug(platform::stringPrintf("local scan list:%zu ", list.size()));
  std::lock_guard<std::mutex> lk(mu_);
  deviceList_ = list;
}

void SRIDCardReader::refreshDeviceList() {
  std::lock_guard<std::mutex> scan(scanMu_);
  {
    std::lock_guard<std::mutex> lk(useMu_);
    refreshPending_ = scanMustWait();
    if (refreshPending_) {
      platform::logInfo("refreshDeviceList: the reader is in use; the scan restarts once it is free");
      return;
    }
  }
  restartScanNow();
}

void SRIDCardReader::restartScanNow() {
  myReader_->stopScanReader();
  myReader_->startScanReader();
}

void SRIDCardReader::stopRefreshDeviceList() {
  {
    std::lock_guard<std::mutex> lk(useMu_);
    refreshPending_ = false;
  }
  myReader_->stopScanReader();
}

// ---------------------------------------------------------------- the reader in use

SRIDCardReader::ReaderUse::ReaderUse(SRIDCardReader& facade) : facade_(facade) {
  facade_.beginUse();
  ++tHeldUses;
}
SRIDCardReader::ReaderUse::~ReaderUse() {
  --tHeldUses;
  facade_.endUse();
}

void SRIDCardReader::beginUse() {
  std::lock_guard<std::mutex> lk(useMu_);
  ++uses_;
}

void SRIDCardReader::endUse() {
  {
    std::lock_guard<std::mutex> lk(useMu_);
    if (--uses_ > 0) return;
  }
  afterFree();
}

bool SRIDCardReader::readerInUse() const {
  std::lock_guard<std::mutex> lk(useMu_);
  return uses_ > 0 || closing_;
}

// With useMu_ held.
bool SRIDCardReader::scanMustWait() const {
  return uses_ > 0 || closing_ || myReader_->myReader().is_connected();
}

void SRIDCardReader::afterFree() {
  std::function<void()> close;
  bool refresh = false;
  {
    std::lock_guard<std::mutex> lk(useMu_);
    if (uses_ > 0 || closing_ || !alive_->load()) return;
    if (closePending_ && closeInATurn_) {
      closePending_ = false;
      closing_ = true;  // connections wait for it
      close = closeInATurn_;
    } else if (refreshPending_ && !scanMustWait()) {
      refreshPending_ = false;
      refresh = true;
    }
  }
  if (close) {
    platform::logInfo("closeReader: the reader is free now");
    close();
  }
  if (refresh) {
    // The scan's refresh timer belongs on the main run loop, where the
    // plugins ask for the scan.
    std::weak_ptr<std::atomic<bool>> alive = alive_;
    platform::mainQueue().async([this, alive] {
      auto a = alive.lock();
      if (a && a->load()) refreshDeviceList();
    });
  }
}

ReaderPathList SRIDCardReader::getDeviceList(std::int32_t seconds) {
  platform::clock().sleepFor(std::chrono::seconds(std::max<std::int32_t>(0, seconds)));
  std::lock_guard<std::mutex> lk(mu_);
  return deviceList_;
}

// ---------------------------------------------------------------- the read

namespace {
thread_local SRIDCardReaderDelegate* tAnswerScope = nullptr;
thread_local std::string tAnswerTag;
thread_local const std::string* tAnsweringTag = nullptr;
const std::string kNoTag;
}  // namespace

SRIDCardReader::AnswerScope::AnswerScope(SRIDCardReaderDelegate* caller, std::string tag)
    : previous_(tAnswerScope), previousTag_(std::move(tAnswerTag)) {
  tAnswerScope = caller;
  tAnswerTag = std::move(tag);
}
SRIDCardReader::AnswerScope::~AnswerScope() {
  tAnswerScope = previous_;
  tAnswerTag = std::move(previousTag_);
}

SRIDCardReader::Answering::Answering(const AnswerTo& to) : previous_(tAnsweringTag) { tAnsweringTag = &to.tag; }
SRIDCardReader::Answering::~Answering() { tAnsweringTag = previous_; }

const std::string& SRIDCardReader::answeringTag() { return tAnsweringTag ? *tAnsweringTag : kNoTag; }

std::shared_ptr<SRIDCardReader::AnswerTo> SRIDCardReader::answerToNow() {
  auto answer = std::make_shared<AnswerTo>();
  answer->delegate = tAnswerScope ? tAnswerScope : delegate();
  if (tAnswerScope) answer->tag = tAnswerTag;
  std::lock_guard<std::mutex> lk(answersMu_);
  std::erase_if(answers_, [](const std::weak_ptr<AnswerTo>& w) { return w.expired(); });
  answers_.push_back(answer);
  return answer;
}

SRIDCardReader::DelegateCall::DelegateCall(const SRIDCardReader& facade,
                                           const std::atomic<SRIDCardReaderDelegate*>& slot)
    : facade_(facade) {
  std::lock_guard<std::mutex> lk(facade_.callsMu_);
  d_ = slot.load();
  if (d_) facade_.calls_.emplace_back(d_, std::this_thread::get_id());
}

SRIDCardReader::DelegateCall::~DelegateCall() {
  if (!d_) return;
  {
    std::lock_guard<std::mutex> lk(facade_.callsMu_);
    const auto call = std::find(facade_.calls_.begin(), facade_.calls_.end(),
                                std::make_pair(d_, std::this_thread::get_id()));
    if (call != facade_.calls_.end()) facade_.calls_.erase(call);
  }
  facade_.callsDone_.notify_all();
}

void SRIDCardReader::forgetDelegate(SRIDCardReaderDelegate* d) {
  if (!d) return;
  // Calls load their delegate under callsMu_: once the slots are cleared
  // under it, no new call reaches d.
  std::unique_lock<std::mutex> calls(callsMu_);
  SRIDCardReaderDelegate* expected = d;
  delegate_.compare_exchange_strong(expected, nullptr);
  {
    std::lock_guard<std::mutex> lk(answersMu_);
    for (const auto& w : answers_) {
      if (auto answer = w.lock()) {
        expected = d;
        answer->delegate.compare_exchange_strong(expected, nullptr);
      }
    }
  }
  // The calls into d on other threads run to their end. One on this thread
  // (d going away inside its own callback) is its caller's to finish.
  const auto self = std::this_thread::get_id();
  platform::clock().wait(callsDone_, calls, [&] {
    return std::none_of(calls_.begin(), calls_.end(),
                        [&](const auto& call) { return call.first == d && call.second != self; });
  });
}

void SRIDCardReader::startScaleCard() {
  auto read = std::make_shared<Read>();
  read->answerTo = answerToNow();
  enqueueRead(std::move(read));
}

void SRIDCardReader::startScaleCard(std::int32_t seconds) {
  auto read = std::make_shared<Read>();
  read->answerTo = answerToNow();
  // The timer is this read's own: replacing it never stops another read's.
  // It keeps its read alive until it fires or is stopped.
  {
    std::lock_guard<std::mutex> lk(mu_);
    std::erase_if(timedReads_, [](const std::weak_ptr<Read>& w) { return w.expired(); });
    timedReads_.push_back(read);
  }
  read->timer = platform::RunLoop::main().addTimer(
      platform::secondsF(static_cast<double>(seconds)), [this, read] {
        read->timer = 0;
        timeOut(read);
      });
  enqueueRead(std::move(read));
}

void SRIDCardReader::enqueueRead(std::shared_ptr<Read> read) {
  std::lock_guard<std::mutex> lk(readQueueMu_);
  if (stopReads_) return;
  beginUse();  // until the read has run
  readQueue_.push_back(std::move(read));
  if (!readThread_.joinable()) {
    ++runningReads_;
    platform::activity::add(1);  // handed over: a virtual clock waits for it
    readHanded_ = true;
    readThread_ = std::thread([this] { readWorker(); });
  } else if (readerIdle_ && !readHanded_) {
    platform::activity::add(1);
    readHanded_ = true;
  }
  readQueueCv_.notify_one();
}

// The read thread: runs the queued reads in turn, waiting (untimed, so a
// virtual clock sees it idle) while there is none.
void SRIDCardReader::readWorker() {
  platform::activity::TrackThread tracked;
  std::unique_lock<std::mutex> lk(readQueueMu_);
  for (;;) {
    if (readHanded_) {
      readHanded_ = false;
      platform::activity::take(1);  // the hand-over counted for this thread
    }
    if (stopReads_) break;
    if (readQueue_.empty()) {
      readerIdle_ = true;
      platform::clock().wait(readQueueCv_, lk, [this] { return stopReads_ || !readQueue_.empty(); });
      readerIdle_ = false;
      continue;
    }
    auto read = std::move(readQueue_.front());
    readQueue_.pop_front();
    lk.unlock();
    readIDThread(read);
    read.reset();
    endUse();
    lk.lock();
  }
  lk.unlock();
  --runningReads_;
}

void SRIDCardReader::readIDThread(const std::shared_ptr<Read>& read) {
  if (!read->open()) return;  // timed out while waiting for its turn
  {
    std::lock_guard<std::mutex> lk(mu_);
    activeRead_ = read;
  }
  int r = 0;
  if (!myReader_->isReaderConnected()) {
    const auto device = connectedDevice();
    for (int i = 0; i < 5; ++i) {
      r = myReader_->openReader(device);
      if (r == 0) break;
    }
    platform::logInfo(platform::stringPrintf("openReader:%d", r));
  }
  readId(read, r);
  std::lock_guard<std::mutex> lk(mu_);
  if (activeRead_ == read) activeRead_.reset();
}

void SRIDCardReader::readId(const std::shared_ptr<Read>& read, int code) {
  platform::logInfo(platform::stringPrintf("开始身份证扫描：%d", code));
  const std::string sequence = upperUuid();
  const auto list = readServerListFile(serverListFilePath());
  std::vector<ServerAddress> servers;
  for (std::size_t i = 0; i < serverListCount(list); ++i)
    servers.push_back(serverEntryAt(*list, static_cast<std::int64_t>(i)));
  auto& defaults = platform::UserDefaults::standard();
  const std::int64_t index = defaults.integerForKey(kServerNumberKey);
  if (code != 0) {
    reportFailure(read, code);
    return;
  }
  RotationHooks hooks;
  hooks.tryRead = [&](const std::string& host, std::int32_t port) {
    return server_->readidPortRetrySn(host, port, kRetryCount, sequence);
  };
  hooks.storeNumber = [&](std::int64_t i) {
    // Every change of the defaults is written at once; an unchanged index
    // needs no write.
    if (!defaults.hasKey(kServerNumberKey) || defaults.integerForKey(kServerNumberKey) != i)
      defaults.setInteger(kServerNumberKey, i);
    platform::logDebug(platform::stringPrintf("服务器列表:%zu", servers.size()));
  };
  hooks.reported = [&] { return !read->open(); };
  RotationState rotation;
  {
    std::lock_guard<std::mutex> lk(mu_);
    rotation = rotation_;
  }
  const auto result = rotateServers(rotation, servers, index, *options_.fallbackA,
                                    *options_.fallbackB, hooks);
  {
    std::lock_guard<std::mutex> lk(mu_);
    rotation_ = rotation;
  }
  if (result.code != 0 && !result.stoppedByReport) reportFailure(read, result.code);
  // A read that ended with a result the delegate does not take (a text, or
  // JSON it has no use for) is answered by the time-out's report now: its
  // timer would only say so later, and a read without one never would.
  if (result.code == 0 && !read->delivered.load() && read->open()) {
    read->stopTimer();
    timeOut(read);
  }
}

void SRIDCardReader::sendFailure(const std::shared_ptr<Read>& read, const SRError& error, bool logMissing) {
  platform::logInfo("readCardFail:" + error.description());
  Answering answering(*read->answerTo);
  DelegateCall d(*this, read->answerTo->delegate);
  const auto device = connectedDevice();
  if (d.implements(SRDelegateOp::SRfailedBackWithError))
    d->SRfailedBackWithError(device, error);
  else if (d.implements(SRDelegateOp::failedBackWithError))
    d->failedBackWithError(device, error);
  else if (logMissing)
    platform::logWarn(platform::stringPrintf("调用代理异常，读取失败，错误代码：%d", error.code));
}

void SRIDCardReader::reportFailure(const std::shared_ptr<Read>& read, int code) {
  if (!read->take(Read::Stage::Closed)) return;
  sendFailure(read, {messageForCode(code), code, samDelay_.load()}, /*logMissing=*/true);
}

void SRIDCardReader::timeOut(const std::shared_ptr<Read>& read) {
  if (!read->take(Read::Stage::Closed)) return;
  sendFailure(read, {"读卡超时", -7, samDelay_.load()}, /*logMissing=*/false);
}

void SRIDCardReader::sendSuccess(const std::shared_ptr<Read>& read, const SRResultData& data) {
  Answering answering(*read->answerTo);
  DelegateCall d(*this, read->answerTo->delegate);
  const auto device = connectedDevice();
  if (d.implements(SRDelegateOp::SRsuccessBackWithData))
    d->SRsuccessBackWithData(device, data);
  else if (d.implements(SRDelegateOp::successBackWithData))
    d->successBackWithData(device, data);
  else
    platform::logWarn("调用代理失败");
}

void SRIDCardReader::idInfo(const std::string& text) {
  auto read = activeRead();
  if (!read || !read->take(Read::Stage::Text)) return;
  if (options_.cardTextTaken) options_.cardTextTaken();
  read->stopTimer();
  {
    std::lock_guard<std::mutex> lk(mu_);
    currentName_ = text;
  }
  sendSuccess(read, srCardTextDictionary(text));
}

void SRIDCardReader::idPhoto(const Bytes& portrait) {
  auto read = activeRead();
  if (!read || !read->takeLastWord()) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    currentImage_ = portrait;
  }
  sendSuccess(read, portrait);
}

// The delegate of the read under way (the current one when there is none).
const std::atomic<SRIDCardReaderDelegate*>& SRIDCardReader::readDelegate(const std::shared_ptr<Read>& read) const {
  return read ? read->answerTo->delegate : delegate_;
}

void SRIDCardReader::idMobileJsonStr(const std::string& text) {
  auto read = activeRead();
  std::optional<Answering> answering;
  if (read) answering.emplace(*read->answerTo);
  DelegateCall d(*this, readDelegate(read));
  if (d.implements(SRDelegateOp::idCardInfoJsonStr)) {
    // A delegate that takes the JSON result ends the read with it; for one
    // that does not, the read is answered by the time-out's report as it ends.
    if (read) {
      read->stopTimer();
      read->delivered = true;
    }
    d->idCardInfoJsonStr(text);
  } else {
    platform::logWarn("调用代理失败");
  }
}

void SRIDCardReader::idRespon(const Bytes& data) {
  auto read = activeRead();
  std::optional<Answering> answering;
  if (read) answering.emplace(*read->answerTo);
  DelegateCall d(*this, readDelegate(read));
  if (d.implements(SRDelegateOp::idResponSuccessBack))
    d->idResponSuccessBack(data);
  else
    platform::logWarn("调用代理失败");
}

void SRIDCardReader::samDelay(std::int64_t milliseconds) { samDelay_ = milliseconds; }

}  // namespace sr
