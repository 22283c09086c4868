/*
 * Lists nearby readers, selects one, and runs a card read and a SIM operation side by side,
 * passing their outcomes to one delegate. refreshDeviceList comes first: it registers this object
 * with the link manager and the adapter, and discovery then fills the list that
 * setLisentPeripheral searches. A card read goes from startScaleCard through startRead to
 * didReadIdCardResult, which delivers, fails or restarts it. A SIM operation chains two adapter
 * callbacks, each checked against the operation now current. Both kinds go ahead only while the
 * selected reader is in state 2.
 */
#include "SYDIDCardReader/syd_id_card_reader.h"

#include <algorithm>
#include <mutex>

#include "platform/log.h"
#include "platform/settings.h"

namespace {

std::unique_ptr<SYDIDCardReader>& slot() {
  static std::unique_ptr<SYDIDCardReader> facade;
  return facade;
}

DCError facadeError(int code) { return DCError{code, ""}; }

// Declared, so the settings file's keys are known at start-up.
// Above 0: an unpaced restart loop would spin on one failing read.
const platform::SettingDeclaration kRestartPacingDeclared{SYDIDCardReader::kRestartPacingSetting,
                                                          SYDIDCardReader::kRestartPacingDefault, {0.1, 15}};

}  // namespace

SYDIDCardReader& SYDIDCardReader::instance() {
  auto& s = slot();
  // The constructor is private, which rules out make_unique. A reference kept across
  // resetForTesting dangles, since that call destroys the facade.
  if (!s) s.reset(new SYDIDCardReader());
  return *s;
}

void SYDIDCardReader::resetForTesting() { slot().reset(); }

SYDIDCardReader* SYDIDCardReader::madeForTesting() { return slot().get(); }

SYDIDCardReader::SYDIDCardReader() {
  dcManager_ = std::make_unique<DCLinkManager>();
  dcProtocol_ = std::make_unique<DCProtocol>();
  dcAdapter_ = std::make_unique<BlueToothDCAdapter>(*dcManager_, *dcProtocol_);
}

// Pending timers capture this, so they are cancelled before anything is torn down. The discover
// delegate is cleared only while it is still this object, which leaves another owner's
// registration in place. The adapter goes before the manager and protocol it was built on.
SYDIDCardReader::~SYDIDCardReader() {
  cancelTimer(read_);
  cancelTimer(sim_);
  cancelRestart();
  dcAdapter_->setDevDelegate(nullptr);
  if (dcManager_->discoverDelegate() == this) dcManager_->setDiscoverDelegate(nullptr);
  dcAdapter_.reset();
}

void SYDIDCardReader::setServerIpAndPortSerVerSndIpAndPortSnd(const std::string& ip, long port,
                                                              const std::string&, long) {
  MySocket& link = MySocket::sharedInstance();
  link.setSocketHost(ip);
  // Keeps the low 16 bits of the port: 8080 passes unchanged, 70000 becomes 4464.
  link.setSocketPort(static_cast<std::uint16_t>(port & 0xFFFF));
  // The old socket's close must not reconnect by itself.
  if (link.socket()) link.socket()->setUserData(1);
  link.doDisconnectSocket();
  if (link.socket()) link.socket()->setUserData(0);
  link.doConnectToHost();
}

void SYDIDCardReader::refreshDeviceList() {
  platform::logInfo("refreshDeviceList");
  dcManager_->setDiscoverDelegate(this);
  dcAdapter_->setDevDelegate(this);
  dcManager_->stopScan();
  dcAdapter_->searchBluettooth();
  peripheralArray_.clear();
  blueToothArray_.clear();
}

void SYDIDCardReader::dcLinkManagerDiscoverDevice(DCLinkManager&,
                                                  const std::vector<BlueToothDevPtr>& devices) {
  platform::logInfo("------------didDiscoverPeripheral---------------");
  platform::logInfo(platform::stringPrintf("dev count = %ld", static_cast<long>(devices.size())));
  // Entries add up over calls until refreshDeviceList clears them, and the delegate gets the whole
  // list each time: a call with A and then one with B give it [A] and [A, B]. Nothing filters
  // repeats, so a device passed in twice is listed twice.
  for (const auto& dev : devices) {
    if (!dev) continue;
    blueToothArray_.push_back(dev);
    auto entry = std::make_shared<RUVMyPeripheral>();
    entry->advName = dev->name();
    entry->mac = dev->uuid();
    tmpPeripheral_ = entry;
    peripheralArray_.push_back(entry);
  }
  if (auto* d = delegate()) d->didUpdatePeripheralList(peripheralArray_);
}

bool SYDIDCardReader::setLisentPeripheral(const RUVMyPeripheral& entry) {
  for (const auto& dev : blueToothArray_) {
    const std::string name = dev->name();
    const std::string uuid = dev->uuid();
    // A reader without a name or identifier is listed but cannot be selected; the others must
    // match the entry in both.
    if (name.empty() || uuid.empty()) continue;
    if (name != entry.advName || uuid != entry.mac) continue;
    // Nothing meant for the reader selected before may reach this one.
    if (const auto& before = dcManager_->selectedDev(); before && before->uuid() != uuid)
      dcAdapter_->selectedReaderChanged();
    // Follows selectedReaderChanged, so the adapter hears of the change while the old reader is
    // still the selected one.
    dcManager_->setSelectedDev(dev);
    selectUUID_ = uuid;
    platform::logInfo(platform::stringPrintf("device.state = %ld", static_cast<long>(dev->state())));
    // States 1 and 2 need no new connect request. A true result therefore means selected, not
    // connected: selectedConnected must still see state 2 before a job can start.
    if (dev->state() != 2 && dev->state() != 1) dcManager_->connect(dev);
    return true;
  }
  platform::logInfo(platform::stringPrintf("setLisentPeripheral: none of %zu listed readers matches",
                                           blueToothArray_.size()));
  return false;
}

bool SYDIDCardReader::selectedConnected() const {
  auto dev = dcManager_->selectedDev();
  return dev && dev->state() == 2;
}

platform::Duration SYDIDCardReader::restartPacing() {
  auto& s = platform::settings();
  if (!s.contains(kRestartPacingSetting)) s.registerDefault(kRestartPacingSetting, kRestartPacingDefault);
  // Out of range: warned once, the default applies.
  return platform::secondsF(s.getDouble(kRestartPacingSetting, kRestartPacingDefault));
}

void SYDIDCardReader::reportFailure(int code) {
  const DCError error = facadeError(code);
  if (auto* d = delegate()) d->failedBackWithError(error);
}

void SYDIDCardReader::cancelTimer(Operation& op) {
  // Id 0 stands for no timer, so cancelling twice does nothing.
  if (op.timer != 0) {
    platform::RunLoop::main().cancelTimer(op.timer);
    op.timer = 0;
  }
}

void SYDIDCardReader::cancelRestart() {
  if (restartTimer_ != 0) {
    platform::RunLoop::main().cancelTimer(restartTimer_);
    restartTimer_ = 0;
  }
}

void SYDIDCardReader::armTimeout(Operation& op, platform::Duration d, void (SYDIDCardReader::*fn)()) {
  cancelTimer(op);
  op.timedOut = false;
  op.running = true;
  // The lambda keeps a reference to op, so op must be a member such as read_ or sim_, not a local.
  // The id is zeroed before the handler runs, or the handler's own cancelTimer would cancel an id
  // that has already fired.
  op.timer = platform::RunLoop::main().addTimer(d, [this, &op, fn] {
    op.timer = 0;
    (this->*fn)();
  });
}

void SYDIDCardReader::endReadWithFailure(int code) {
  // Cleared first, so a failure arriving out of endRead is ignored by didReadIdCardResult instead
  // of restarting the read. The paced restart is cancelled too, since it would revive a read that
  // has ended.
  read_.running = false;
  cancelTimer(read_);
  cancelRestart();
  dcAdapter_->endRead();
  if (sim_.running) {
    platform::logInfo(platform::stringPrintf("read failure %d held until the SIM operation has answered", code));
    heldReadFailure_ = code;
    return;
  }
  reportFailure(code);
}

void SYDIDCardReader::endSimOperation() {
  // Callers run this before they call the delegate, so the delegate may start the next SIM
  // operation inside its callback without having it ended here.
  sim_.running = false;
  cancelTimer(sim_);
}

// ---- Card read ------------------------------------------------------------------

void SYDIDCardReader::startScaleCard(long seconds) {
  // Fixed once per read; restarts only spend what is left of it. Negative seconds count as 0.
  readDeadline_ = platform::clock().now() + std::chrono::seconds(std::max<long>(seconds, 0));
  heldReadFailure_.reset();  // a new read: the earlier one's answer is replaced
  startRead(std::chrono::seconds(std::max<long>(seconds, 0)));
}

void SYDIDCardReader::startRead(platform::Duration timeout) {
  cancelRestart();
  read_.id = ++nextId_;
  // This check and the reader check below run again on each attempt, so a read that loses either
  // link during the restart pause ends here with -11 or -1.
  if (MySocket::sharedInstance().state() == 1) {
    platform::logInfo("连接服务器失败");
    endReadWithFailure(-11);
    return;
  }
  if (isConnTimeout_) return;
  if (!selectedConnected()) {
    platform::logInfo("蓝牙未连接failedback");
    endReadWithFailure(-1);
    return;
  }
  platform::logInfo("蓝牙连接成功");
  // Arming and stamping the start precede readIdCard, since a failure answered from within that
  // call needs running set and a current attemptStarted_ for the pacing.
  armTimeout(read_, timeout, &SYDIDCardReader::handleReadTimeout);
  isConnect_ = true;
  isConnTimeout_ = false;
  attemptStarted_ = platform::clock().now();
  ++readAttempts_;
  dcAdapter_->readIdCard();
}

void SYDIDCardReader::restartRead() {
  // A restart gets 15 s, or what is left of the caller's time-out when that
  // is less; with nothing left the read ends with its time-out at once.
  const platform::TimePoint now = platform::clock().now();
  const platform::Duration left = readDeadline_ - now;
  if (left <= platform::Duration::zero()) {
    platform::logInfo("handleReadTimeout");
    read_.timedOut = true;
    endReadWithFailure(-7);
    return;
  }
  // Attempts that fail at once would otherwise restart without a pause.
  const platform::TimePoint next = attemptStarted_ + restartPacing();
  // With a pacing of 1 s, an attempt that fails 0.3 s after its start waits 0.7 s, and one that
  // fails after 10 s restarts at once. The timer leads back to restartRead, not startRead, so the
  // deadline is checked again after the wait.
  if (now < next) {
    dcAdapter_->endRead();
    cancelRestart();
    restartTimer_ = platform::RunLoop::main().addTimer(next - now, [this] {
      restartTimer_ = 0;
      restartRead();
    });
    return;
  }
  // With startScaleCard(60) and a failure at 10 s, 50 s are left and the restart gets 15 s:
  // unanswered, it ends with -7 at 25 s, not at 60 s. With startScaleCard(20) the same failure
  // leaves 10 s, and the restart gets those.
  startRead(std::min<platform::Duration>(std::chrono::seconds(kRestartTimeout), left));
}

void SYDIDCardReader::handleReadTimeout() {
  if (!read_.running) return;
  platform::logInfo("handleReadTimeout");
  read_.timedOut = true;
  endReadWithFailure(-7);
}

void SYDIDCardReader::didReadIdCardResult(bool ok, const ReadResult& result) {
  if (ok) {
    platform::logInfo("read succ");
    // This branch can run off the main thread, so it touches no read state, only the atomic
    // delegate pointer.
    if (const auto* bitmap = std::get_if<std::vector<std::uint8_t>>(&result)) {
      // The bitmap follows a delivered card on the photo thread, whatever the flags.
      if (auto* d = delegate()) d->successBackWithData(ReadCardData(*bitmap));
      return;
    }
    const auto* dict = std::get_if<records::TextDictionary>(&result);
    if (!dict) return;
    if (!read_.running) return;  // timed out, failed or replaced: dropped
    // Cleared before the delegate is called, so a new read started inside the callback is not
    // wiped afterwards.
    read_.running = false;
    cancelTimer(read_);
    if (auto* d = delegate()) d->successBackWithData(ReadCardData(*dict));
    return;
  }
  // A second failure during the restart pause must not schedule another restart.
  if (!read_.running || restartTimer_ != 0) return;
  // A text result ends the read with -4; a failure of another type is retried until the deadline.
  if (std::holds_alternative<std::string>(result)) {
    endReadWithFailure(-4);
    return;
  }
  restartRead();
}

// ---- SIM operations ----------------------------------------------------------------

void SYDIDCardReader::handleReadICCIDTimeout() {
  // Serves both SIM operations: an unanswered ICCID read and an unanswered write each report -20.
  if (!sim_.running) return;
  platform::logInfo("handleTimeout");
  sim_.timedOut = true;
  endSimOperation();
  reportFailure(-20);
  flushHeldReadFailure();
}

void SYDIDCardReader::flushHeldReadFailure() {
  // The delegate may have started another SIM operation while hearing of the last one; the failure
  // then stays held. It is cleared before being reported, so a nested call cannot report it twice.
  if (sim_.running || !heldReadFailure_) return;
  const int code = *heldReadFailure_;
  heldReadFailure_.reset();
  reportFailure(code);
}

long SYDIDCardReader::readSimICCID(const std::string&) {
  const std::uint64_t op = sim_.id = ++nextId_;
  endSimOperation();  // an earlier SIM operation's late steps are dropped
  if (!selectedConnected()) {
    platform::logInfo("蓝牙未连接failedback");
    reportFailure(-1);
    flushHeldReadFailure();
    return 0;
  }
  platform::logInfo("蓝牙连接成功");
  armTimeout(sim_, std::chrono::seconds(kIccidTimeout), &SYDIDCardReader::handleReadICCIDTimeout);
  isConnect_ = true;
  isConnTimeout_ = false;
  // Checking running alone would not do: if operation 5 is replaced by operation 6, running is
  // true again, but 6 differs from 5 and the late callback is dropped.
  auto live = [this, op] { return sim_.id == op && sim_.running; };
  dcAdapter_->readICCID([this, live](const DCResult& result, const DCError*) {
    if (!live()) return;
    cancelTimer(sim_);
    SYDIDReadCardInfo info;
    if (const auto* iccid = std::get_if<std::string>(&result)) info.ICCID = *iccid;
    if (info.ICCID.empty()) {
      platform::logInfo("蓝牙未连接failedback");
      endSimOperation();
      reportFailure(-1);
      flushHeldReadFailure();
      return;
    }
    dcAdapter_->checkSIM([this, live, info](const DCResult& outcome, const DCError*) {
      if (!live()) return;
      // Only a number 0 or 1 passes through as text; another number, or a result of another type,
      // gives "-1".
      std::string code = "-1";
      if (const auto* n = std::get_if<long>(&outcome)) {
        if (*n == 0) code = "0";
        else if (*n == 1) code = "1";
      }
      endSimOperation();
      if (auto* d = delegate()) d->ReadICCIDsuccessBackWithData(info, code);
      flushHeldReadFailure();
    });
  });
  return 0;
}

bool SYDIDCardReader::writeSimCardWithNo(const std::string& imsi, const std::string& number) {
  const std::uint64_t op = sim_.id = ++nextId_;
  endSimOperation();
  if (!selectedConnected()) {
    platform::logInfo("蓝牙未连接failedback");
    reportFailure(-1);
    flushHeldReadFailure();
    return false;
  }
  platform::logInfo("蓝牙连接成功");
  armTimeout(sim_, std::chrono::seconds(kWriteTimeout), &SYDIDCardReader::handleReadICCIDTimeout);
  isConnect_ = true;
  isConnTimeout_ = false;
  auto live = [this, op] { return sim_.id == op && sim_.running; };
  // This step's error is not passed on: an IMSI failure shows only as writeCardResult 0, while the
  // delegate's error comes from the SMS-centre step.
  dcAdapter_->writeIMSICallback(imsi, [this, live, number](const DCResult& result, const DCError*) {
    if (!live()) return;
    cancelTimer(sim_);
    const long* n = std::get_if<long>(&result);
    platform::logInfo(platform::stringPrintf("currentValue: %d", n ? static_cast<int>(*n) : 0));
    SYDIDReadCardInfo info;
    info.writeCardResult = n && *n == 1 ? 1 : 0;
    // The SMS-centre number is written whatever the IMSI outcome.
    dcAdapter_->writeSMSCallback(number, [this, live, info](const DCResult& result2, const DCError* error) mutable {
      if (!live()) return;
      const long* m = std::get_if<long>(&result2);
      platform::logInfo(platform::stringPrintf("currentValue: %d", m ? static_cast<int>(*m) : 0));
      // Only the number 1 counts as success, so answers of 1 and then 0 give writeCardResult 1 and
      // messageResult 0.
      info.messageResult = m && *m == 1 ? 1 : 0;
      endSimOperation();
      if (auto* d = delegate()) d->writeCardResultBackWithData(info, error);
      flushHeldReadFailure();
    });
  });
  return false;
}

void SYDIDCardReader::dcLinkManagerDidConnectDeviceError(DCLinkManager&, BlueToothDev&,
                                                         const DCError* error) {
  // Only a successful connection reaches the delegate.
  if (error) return;
  if (auto* d = delegate()) d->blueToothConnectSuccessBack();
}

void SYDIDCardReader::RUVDisConnect() { dcManager_->disConnect(); }
