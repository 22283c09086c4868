/*
 * Sends commands to a card reader and drives the card read between reader and server, sharing one
 * queue and one current package. A command is framed on entry and appended, and a handshake is put
 * before it unless the link is up and handshaken; reader bytes then pass through the protocol
 * engine, and the parsed reply ends the current package and lets work() send the next. A card read
 * runs beside this as a ping-pong: relay_ says whose turn it is, and dc::stepCounter counts the
 * reader frames forwarded. Failures meet in stopAllRequestAndReportError, which empties the queue
 * before it calls back.
 */
#include "SYDIDCardReader/bluetooth_dc_adapter.h"

#include "SYDIDCardReader/dc_card_message.h"
#include "SYDIDCardReader/dc_frame.h"
#include "SYDIDCardReader/dc_replies.h"
#include "SYDIDCardReader/photo_client.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/settings.h"

namespace {
// Declared, so the settings file's keys are known at start-up.
// Above 30 s: the facade's own time-outs come first.
const platform::SettingDeclaration kCommandTimeoutDeclared{BlueToothDCAdapter::kCommandTimeoutSetting,
                                                           BlueToothDCAdapter::kCommandTimeoutDefault,
                                                           {30, 86400, false, true}};
}  // namespace

// The delegate as the photo request's thread reads it: the adapter replaces
// it under the lock and clears it when it goes, so a late bitmap never calls
// a destroyed adapter's delegate.
struct BlueToothDCAdapter::PhotoTarget {
  // Held through the delegate call itself, not just while the pointer is read. The mutex is not
  // recursive, so a delegate must not call setDevDelegate or devDelegate, or destroy the adapter,
  // from inside the bitmap report.
  std::mutex mu;
  DevDelegate* delegate = nullptr;
};

// Both objects are kept by reference and used again in the destructor, so they must outlive the
// adapter.
BlueToothDCAdapter::BlueToothDCAdapter(DCLinkManager& manager, DCProtocol& protocol)
    : manager_(manager), dcProtocol_(protocol), photoTarget_(std::make_shared<PhotoTarget>()) {
  setUp();
}

// The references bind to the owned objects, so the header must go on declaring ownedManager_ and
// ownedProtocol_ before manager_ and dcProtocol_: members are initialised in declaration order.
BlueToothDCAdapter::BlueToothDCAdapter()
    : ownedManager_(std::make_unique<DCLinkManager>()),
      ownedProtocol_(std::make_unique<DCProtocol>()),
      manager_(*ownedManager_),
      dcProtocol_(*ownedProtocol_),
      photoTarget_(std::make_shared<PhotoTarget>()) {
  // The device-search screen class "ConnectViewControllerNew" does not exist here.
  setUp();
}

void BlueToothDCAdapter::setUp() {
  manager_.setDelegate(this);
  dcProtocol_.setDelegate(this);
  // The socket is shared by the whole process and reports to one delegate, so the adapter set up
  // last receives the server messages.
  MySocket::sharedInstance().setSocketDelegate(this);
  (void)commandTimeout();  // registers the setting
}

// Waits for a bitmap report in progress, then detaches from the lower layers. Each delegate is
// cleared only while it is still this adapter, since another one may have registered in the
// meantime. Callbacks of pending commands are dropped uncalled.
BlueToothDCAdapter::~BlueToothDCAdapter() {
  {
    std::lock_guard lk(photoTarget_->mu);
    photoTarget_->delegate = nullptr;
  }
  clearAllCmd();
  // The current package has usually left the queue, so clearAllCmd does not reach its timer. The
  // timer's lambda holds a raw this and must not outlive the adapter.
  if (curPackage_) cancelTimer(*curPackage_);
  if (manager_.delegate() == this) manager_.setDelegate(nullptr);
  if (manager_.discoverDelegate() == this) manager_.setDiscoverDelegate(nullptr);
  if (dcProtocol_.delegate() == this) dcProtocol_.setDelegate(nullptr);
  if (auto dev = manager_.selectedDev(); dev && dev->delegate() == this) dev->setDelegate(nullptr);
  if (MySocket::sharedInstance().socketDelegate() == this) MySocket::sharedInstance().setSocketDelegate(nullptr);
}

platform::Duration BlueToothDCAdapter::commandTimeout() {
  auto& s = platform::settings();
  if (!s.contains(kCommandTimeoutSetting)) s.registerDefault(kCommandTimeoutSetting, kCommandTimeoutDefault);
  // Read anew for each command sent, so a changed setting applies from the next one on.
  return platform::secondsF(s.getDouble(kCommandTimeoutSetting, kCommandTimeoutDefault));
}

void BlueToothDCAdapter::setDevDelegate(DevDelegate* delegate) {
  std::lock_guard lk(photoTarget_->mu);
  photoTarget_->delegate = delegate;
}

DevDelegate* BlueToothDCAdapter::devDelegate() const {
  std::lock_guard lk(photoTarget_->mu);
  return photoTarget_->delegate;
}

void BlueToothDCAdapter::searchBluettooth() { manager_.startScanWithOption(std::nullopt); }

// ---- Queue ------------------------------------------------------------------

void BlueToothDCAdapter::cancelTimer(BDCPackage& package) {
  if (package.timer != 0) {
    platform::RunLoop::main().cancelTimer(package.timer);
    package.timer = 0;
  }
}

// Drops the queued packages without calling their callbacks, and leaves curPackage_ to the caller.
void BlueToothDCAdapter::clearAllCmd() {
  std::deque<BDCPackagePtr> dropped;
  dropped.swap(cmds_);
  for (auto& p : dropped) cancelTimer(*p);
}

// Makes the front package current and sends it. With an empty queue nothing changes: the last
// package stays current, and its replied flag tells that it is finished.
void BlueToothDCAdapter::work() {
  if (cmds_.empty()) return;
  BDCPackagePtr package = cmds_.front();
  cmds_.pop_front();
  // The handshake is made current while still queued, so the front package may already be the
  // current one.
  if (curPackage_ && curPackage_ != package) cancelTimer(*curPackage_);
  curPackage_ = package;
  // A reader command waits for its reply at most the command time-out; the
  // relay's packages are timed by the facade's read time-out.
  if (package->direction == 0) {
    cancelTimer(*package);
    // The timer does not keep the package alive. Once it fires its id is zeroed, so that a spent
    // timer is not cancelled later.
    std::weak_ptr<BDCPackage> weak = package;
    package->timer = platform::RunLoop::main().addTimer(commandTimeout(), [this, weak] {
      if (auto p = weak.lock()) {
        p->timer = 0;
        handleTimeOut(p);
      }
    });
  }
  if (package->direction == 3) {
    manager_.doSendToServer2(package->data);
  } else if (auto dev = manager_.selectedDev()) {
    // Without a selected reader nothing is sent; a direction 0 package then ends through the
    // time-out armed above.
    dev->sendData(package->data);
  }
}

void BlueToothDCAdapter::handleTimeOut(const BDCPackagePtr& package) {
  if (package && package == curPackage_) {
    stopAllRequestAndReportError(dcreply::makeError(dcreply::kTimedOut, -1));
  }
}

// Only the current package's callback hears the error. That is enough for a command waiting behind
// its handshake, because the handshake carries the same callback: the caller is told once, though
// two packages are dropped.
void BlueToothDCAdapter::stopAllRequestAndReportError(const DCError& error) {
  // Forget everything before calling back: the callback may queue a new
  // request or disconnect the reader, and must find a clean queue.
  clearAllCmd();
  BDCPackagePtr current = std::move(curPackage_);
  curPackage_.reset();
  if (!current) return;
  cancelTimer(*current);
  if (current->callback) current->callback(DCResult{}, &error);
}

void BlueToothDCAdapter::selectedReaderChanged() {
  hasHandShake_ = false;
  // A current package already replied to, with nothing queued, means the adapter is idle, so no
  // error is reported.
  if (!cmds_.empty() || (curPackage_ && !curPackage_->replied))
    stopAllRequestAndReportError(dcreply::makeError(dcreply::kConnectionEnded, -200));
}

void BlueToothDCAdapter::becomeSelectedDeviceDelegate() {
  if (auto dev = manager_.selectedDev()) dev->setDelegate(this);
}

// Answers true when commands may go out at once. Otherwise it puts a handshake at the front of the
// queue and starts whatever is needed to send it, so the caller must not call work() itself.
bool BlueToothDCAdapter::hasHandShakeHelper(DCCallback callback, bool isSucceedNoti) {
  auto dev = manager_.selectedDev();
  if (dev && dev->state() == 2 && hasHandShake_) return true;
  auto package = std::make_shared<BDCPackage>();
  package->data = dcProtocol_.encodeEncryModuleFunc(dcreply::handshakeData(), 0, dc::kModuleSystem,
                                                    dc::kFuncHandshake);
  package->module = dc::kModuleSystem;
  package->func = dc::kFuncHandshake;
  package->isSucceedNoti = isSucceedNoti;
  package->callback = std::move(callback);
  cmds_.push_front(package);
  if (curPackage_ && curPackage_ != package) cancelTimer(*curPackage_);
  // Current even before it is sent, so that a failure while the link is being set up finds a
  // callback to report to. Its time-out starts only when work() sends it.
  curPackage_ = package;
  if (!dev) {
    // Nothing would ever send the queue: the request fails at once.
    stopAllRequestAndReportError(dcreply::makeError(dcreply::kConnectionEnded, -200));
    return false;
  }
  dev->setDelegate(this);
  if (dev->state() == 2) {
    work();
  } else {
    // The queue runs when the connection is up (dcLinkManagerConnectedDeviceError).
    manager_.connect(dev);
  }
  return false;
}

// For readICCID on a reader not yet handshaken, the queue goes from [ICCID] to [handshake, ICCID].
// The handshake's success is not reported (isSucceedNoti is false) but makes work() send the ICCID
// command, whose reply then reaches the callback. The return value says nothing about the outcome.
bool BlueToothDCAdapter::queueCommand(std::uint8_t module, std::uint8_t func,
                                      const std::vector<std::uint8_t>& data, DCCallback callback) {
  auto package = std::make_shared<BDCPackage>();
  package->data = dcProtocol_.encodeEncryModuleFunc(data, 0, module, func);
  package->module = module;
  package->func = func;
  package->isSucceedNoti = true;
  package->callback = callback;
  cmds_.push_back(package);
  if (hasHandShakeHelper(std::move(callback), false)) work();
  return true;
}

bool BlueToothDCAdapter::readICCID(DCCallback callback) {
  return queueCommand(dc::kModuleSim, dc::kFuncSimIccid, {}, std::move(callback));
}

bool BlueToothDCAdapter::checkSIM(DCCallback callback) {
  return queueCommand(dc::kModuleSim, dc::kFuncSimCheck, dcreply::checkSimData(), std::move(callback));
}

bool BlueToothDCAdapter::writeIMSICallback(const std::string& imsi, DCCallback callback) {
  auto data = dcreply::writeImsiData(imsi);
  if (!data) {
    // A length that does not fit its byte is never sent.
    const DCError error = dcreply::makeError(dcreply::kMismatch, -100);
    // Runs before this method returns, with the queue untouched and no reader needed.
    if (callback) callback(DCResult{}, &error);
    return true;
  }
  return queueCommand(dc::kModuleSim, dc::kFuncSimWriteImsi, *data, std::move(callback));
}

bool BlueToothDCAdapter::writeSMSCallback(const std::string& number, DCCallback callback) {
  auto data = dcreply::writeSmsData(number);
  if (!data) {
    // As with the IMSI, a number that cannot be encoded fails at once and leaves the queued
    // commands alone.
    const DCError error = dcreply::makeError(dcreply::kMismatch, -100);
    if (callback) callback(DCResult{}, &error);
    return true;
  }
  return queueCommand(dc::kModuleSim, dc::kFuncSimWriteSmsCentre, *data, std::move(callback));
}

// ---- Replies ------------------------------------------------------------------

void BlueToothDCAdapter::dcProtocolResultModuleFuncError(const std::vector<std::uint8_t>& data,
                                                         std::uint8_t module, std::uint8_t func,
                                                         const DCError* error) {
  if (error) {
    stopAllRequestAndReportError(*error);
    return;
  }
  if (!curPackage_) return;
  // This copy keeps the package alive while its callback runs, since the callback may queue a
  // command that replaces curPackage_.
  BDCPackagePtr current = curPackage_;
  cancelTimer(*current);
  current->replied = true;
  // A reply is matched by module and function alone. If a SIM check reply arrives while the ICCID
  // command is current, the ICCID callback gets the mismatch error -100 and the queue is emptied.
  if (module != current->module || func != current->func) {
    stopAllRequestAndReportError(dcreply::makeError(dcreply::kMismatch, -100));
    return;
  }
  dcreply::Outcome o = dcreply::parseReply(module, func, data);
  if (o.handshake == dcreply::Outcome::Handshake::Set) hasHandShake_ = true;
  // The next command will put a new handshake in front of itself.
  if (o.handshake == dcreply::Outcome::Handshake::Clear) hasHandShake_ = false;
  if (o.error) {
    stopAllRequestAndReportError(*o.error);
    return;
  }
  if (o.notify && current->callback && current->isSucceedNoti) {
    current->callback(o.result, nullptr);
  }
  // If the callback has already queued and sent a command, the queue may be empty here and this
  // does nothing.
  work();
}

// ---- Link events ----------------------------------------------------------------

void BlueToothDCAdapter::dcLinkManagerDidUpdateState(DCLinkManager& manager, unsigned state) {
  // This state is the manager's, not that of BlueToothDev::state(), where 2 lets commands go out.
  if (state == 2) manager.disConnect();
}

void BlueToothDCAdapter::dcLinkManagerConnectedDeviceError(DCLinkManager& manager,
                                                           BlueToothDev& device,
                                                           const DCError* error) {
  platform::logInfo("connectedDevice");
  // The delegate hears of every device; the handshake flag and the queue below follow the selected
  // reader only.
  if (auto* d = devDelegate()) d->dcLinkManagerDidConnectDeviceError(manager, device, error);
  if (&device != manager_.selectedDev().get()) return;
  // Every connection report starts a new link: it is handshaken anew.
  hasHandShake_ = false;
  if (!error) {
    // A connection the handshake gate asked for: send what waits for it.
    if (!cmds_.empty()) work();
    return;
  }
  // The link failed: what waits for it, or a command still waiting for its
  // reply, will never be answered. Fail it now, so that no stale command
  // reaches a later card.
  if (!cmds_.empty() || (curPackage_ && !curPackage_->replied)) stopAllRequestAndReportError(*error);
}

void BlueToothDCAdapter::dcLinkManagerDisConnection(DCLinkManager& manager,
                                                    BlueToothDev& device) {
  (void)device;
  hasHandShake_ = false;
  // Deselected before the error is reported, so that a command issued from the callback finds no
  // reader and fails at once.
  manager.setSelectedDev(nullptr);
  stopAllRequestAndReportError(dcreply::makeError(dcreply::kConnectionEnded, -200));
}

void BlueToothDCAdapter::dcLinkManagerDiscoverDevice(DCLinkManager&,
                                                     const std::vector<BlueToothDevPtr>&) {
  platform::logInfo("discoverDevice=========");
}

void BlueToothDCAdapter::dcLinkDevDidDataRecv(BlueToothDev& device, const LinkBytes& data) {
  // A reader that is no longer selected may still answer a command of
  // before: its bytes must not answer the selected reader's command.
  if (const auto& selected = manager_.selectedDev(); selected && selected->uuid() != device.uuid()) {
    platform::logInfo("bytes of a reader that is not selected dropped");
    return;
  }
  dcProtocol_.decode(data);
}

// ---- Card-read relay --------------------------------------------------------------

bool BlueToothDCAdapter::commandWaiting() const {
  // Relay packages are left out by their direction: their answers come through
  // dealReaderResultError, which never sets replied, so they would seem to wait forever.
  return !cmds_.empty() || (curPackage_ && curPackage_->direction == 0 && !curPackage_->replied);
}

void BlueToothDCAdapter::queueRelay(std::vector<std::uint8_t> data, std::uint8_t direction) {
  auto package = std::make_shared<BDCPackage>();
  package->data = std::move(data);
  package->module = dc::kModuleIdCard;
  package->direction = direction;
  package->func = 1;
  package->isSucceedNoti = true;
  becomeSelectedDeviceDelegate();
  if (commandWaiting()) {
    // A SIM command waits for its reply (or for the handshake before it):
    // the relay's message goes out beside it, neither jumping the queue nor
    // taking the command's place as the package its reply must match.
    if (direction == 3) manager_.doSendToServer2(package->data);
    else if (auto dev = manager_.selectedDev()) dev->sendData(package->data);
    return;
  }
  // The queue is empty at this point, so work() sends this very package.
  cmds_.push_back(std::move(package));
  work();
}

// Starts a read from its first step, whatever state an earlier one was in. Unlike a command it
// neither connects nor handshakes, and it arms no timer, so a silent reader leaves relay_ waiting
// until endRead or the next read.
bool BlueToothDCAdapter::readIdCard() {
  auto frame = dcProtocol_.encode2DirectionFunc({}, 5, 1);
  dc::stepCounter = 1;
  relay_ = RelayState::WaitingReader;
  queueRelay(std::move(frame), 5);
  return true;
}

bool BlueToothDCAdapter::readIdCard2(DCCallback) { return readIdCard(); }

void BlueToothDCAdapter::endRead() { relay_ = RelayState::Idle; }

void BlueToothDCAdapter::reportRead(bool ok, const ReadResult& result) {
  if (auto* d = devDelegate()) d->didReadIdCardResult(ok, result);
}

// The reader's turn: checks the first frame's status and forwards the frame to the server. A first
// frame of 5 bytes fails without a result, one of 6 with a nonzero last byte fails with "-4", and
// with a zero there it goes on.
void BlueToothDCAdapter::dealReaderResultError(const std::vector<std::uint8_t>& frame, const DCError*) {
  if (relay_ != RelayState::WaitingReader) {
    platform::logCardData("relay frame outside a read dropped");
    return;
  }
  if (dc::stepCounter == 1) {
    if (frame.size() < 6) {
      // No status byte to read: a failed attempt.
      relay_ = RelayState::Idle;
      reportRead(false, std::monostate{});
      return;
    }
    if (frame[5] != 0) {
      // Idle is set before each report, so that a delegate starting the next read from inside the
      // report does not have its new state overwritten.
      relay_ = RelayState::Idle;
      reportRead(false, std::string("-4"));
      return;
    }
  }
  auto request = dcProtocol_.encodeToServer(frame);
  if (request.empty()) {
    relay_ = RelayState::Idle;
    reportRead(false, std::monostate{});
    return;
  }
  relay_ = RelayState::WaitingServer;
  queueRelay(std::move(request), 3);
  dc::stepCounter = dc::stepCounter + 1;
}

// The server's turn: its payload is either the finished card or the next message for the reader.
void BlueToothDCAdapter::socketDidRecv(const std::vector<std::uint8_t>& data) {
  if (relay_ != RelayState::WaitingServer) {
    platform::logCardData("server message outside a read dropped");
    return;
  }
  auto payload = dcProtocol_.decodeFromServer(data);
  if (!payload) {
    platform::logInfo("交互出错");
    relay_ = RelayState::Idle;
    reportRead(false, std::monostate{});
    return;
  }
  // The counter starts at 1 and grows by one per forwarded frame, so it reaches 8 after the
  // seventh. Until then a payload that looks like a card is still passed to the reader.
  if (static_cast<std::uint32_t>(dc::stepCounter.load()) > 7 && dccard::isCardPayload(*payload)) {
    platform::logInfo("证件解析成功");
    relay_ = RelayState::Idle;
    auto message = dccard::cardMessageOfPayload(*payload);
    if (!message) {
      reportRead(false, std::monostate{});
      return;
    }
    decodeIDCardInfo(*message);
    return;
  }
  relay_ = RelayState::WaitingReader;
  queueRelay(std::move(*payload), 5);
}

void BlueToothDCAdapter::decodeIDCardInfo(std::span<const std::uint8_t> message) {
  dccard::DecodedCard card = dccard::decodeCardMessage(message);
  if (card.error != dccard::CardError::None) {
    reportRead(false, std::monostate{});
    return;
  }
  // The text is reported before the photo request starts, so it comes ahead of the bitmap. One
  // card can thus give two successful reports.
  reportRead(true, card.text);
  startPhotoRequest(std::move(card.portrait));
}

void BlueToothDCAdapter::startPhotoRequest(std::vector<std::uint8_t> portrait) {
  auto settings = photo::serviceSettings();
  // Without photo settings the text remains the only report.
  if (!settings) return;
  // The task holds the shared target instead of this, so the adapter may be destroyed while the
  // request runs.
  std::shared_ptr<PhotoTarget> target = photoTarget_;
  platform::globalQueue().async([portrait = std::move(portrait), settings = std::move(*settings), target] {
    photo::fetchBitmap(portrait, settings, [&](const std::optional<std::vector<std::uint8_t>>& bitmap) {
      std::lock_guard lk(target->mu);
      // Looked up when the result arrives: a delegate set during the request gets the bitmap, and
      // a cleared one drops it.
      if (!target->delegate) return;
      if (bitmap) {
        target->delegate->didReadIdCardResult(true, *bitmap);
      } else {
        // A missing bitmap still counts as success, as the card text has been delivered; the empty
        // result tells the two cases apart.
        target->delegate->didReadIdCardResult(true, std::monostate{});
      }
    });
  });
}
