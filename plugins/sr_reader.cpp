/*
 * Answers the page's card read, ICCID and card write calls through the shared SR facade. A call
 * made before the reader is found is queued and starts a Bluetooth scan; discovery of the wanted
 * identifier then starts the queued steps. Each step connects the reader, starts its operation
 * under the call's own callback id, and the facade's later report is turned into the bridge
 * answer. Page calls, scan reports and step threads share the fields guarded by mu_, which is
 * released before answers are sent or the facade is called.
 */
#include "plugins/sr_reader.h"

#include <variant>

#include "SRIDCardReader/sim_card/sim_card_builders.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "plugins/sr_facade_source.h"

// goRead only logs; goRead_v2 is the action that starts a card read.
ZIZAR_BRIDGE_PLUGIN(SrReader, {"initReader", &SrReader::initReader}, {"goRead", &SrReader::goRead},
                    {"goRead_v2", &SrReader::goRead_v2}, {"getIccid", &SrReader::getIccid},
                    {"writeCard", &SrReader::writeCard}, {"resetReader", &SrReader::resetReader})

using bridge::BridgeResult;

SrReader::SrReader() = default;

SrReader::~SrReader() {
  // Tasks queued by onMain test this flag and do nothing once it is false.
  alive_->store(false);
  std::shared_ptr<sr::SRIDCardReader> reader;
  std::shared_ptr<platform::ble::CentralManager> manager;
  {
    // Copied out so that mu_ is free during the wait below: step threads take it themselves and
    // could not finish if the destructor held it.
    std::lock_guard<std::mutex> lk(mu_);
    reader = reader_;
    manager = manager_;
  }
  if (manager) manager->setDelegate(nullptr);
  // The step threads use this object: let them end. They may still start an
  // operation for it, so the facade forgets it after them; a report of it
  // under way then ends before this object does.
  while (running_.load() > 0) platform::clock().sleepFor(std::chrono::milliseconds(5));
  if (reader) reader->forgetDelegate(this);  // also for the operations started for it
}

void SrReader::setCurStep(std::string step) {
  std::lock_guard<std::mutex> lk(mu_);
  curStep_ = std::move(step);
}

std::string SrReader::curStep() const {
  std::lock_guard<std::mutex> lk(mu_);
  return curStep_;
}
bool SrReader::found() const {
  std::lock_guard<std::mutex> lk(mu_);
  return found_;
}
std::size_t SrReader::readerCount() const {
  std::lock_guard<std::mutex> lk(mu_);
  return readers_.size();
}
std::optional<std::string> SrReader::simICCID() const {
  std::lock_guard<std::mutex> lk(mu_);
  return simICCID_;
}
std::shared_ptr<sr::SRIDCardReader> SrReader::reader() const {
  std::lock_guard<std::mutex> lk(mu_);
  return reader_;
}

void SrReader::detach(const char* name, std::function<void()> fn) {
  // Counted before the thread exists, so the destructor cannot see zero while a step is launched
  // but not yet running. The decrement comes last because the object may be gone right after it.
  ++running_;
  platform::detachThread(name, [this, fn = std::move(fn)] {
    fn();
    --running_;
  });
}

// Picks the callback id a facade report belongs to. The tag set by the AnswerScope in
// onListeningReader wins; the latest id is used only when there is none. If read A is followed by
// read B, a report tagged A still answers A although the stored id is B's. Callers hold mu_, since
// the argument refers to a guarded field.
std::string SrReader::answeredCall(const std::string& latest) const {
  const std::string& tag = sr::SRIDCardReader::answeringTag();
  return tag.empty() ? latest : tag;
}

// The task holds a weak reference to the flag, not to the object, so it can find out that the
// plugin is gone without touching it.
void SrReader::onMain(std::function<void()> fn) {
  std::weak_ptr<std::atomic<bool>> alive = alive_;
  platform::mainQueue().async([alive, fn = std::move(fn)] {
    auto a = alive.lock();
    if (a && a->load()) fn();
  });
}

// ---- initReader and discovery

void SrReader::initReader(const bridge::BridgeCommand&) { doInitReader(); }

// Starts a fresh discovery; besides initReader, each action that finds no reader yet comes here.
// The calls in waiting_ are left alone, as they are what the new scan is to serve.
void SrReader::doInitReader() {
  const auto login = sr::srLoginSettings().srReader;
  auto reader = sr_plugins::facadeFor(login);
  if (reader) reader->setDelegate(this);
  std::shared_ptr<platform::ble::CentralManager> old;
  {
    std::lock_guard<std::mutex> lk(mu_);
    reader_ = reader;
    // Without this, a reader listed by an earlier scan would be dropped as a repeat and never
    // compared with the wanted identifier.
    readers_.clear();
    old = manager_;
  }
  // A manager handed over to the facade reports to its transport, which
  // still needs its reports (the session on it closes later).
  if (old && old->delegate() == static_cast<platform::ble::CentralManagerDelegate*>(this))
    old->setDelegate(nullptr);
  auto manager = platform::ble::CentralManager::create(this);
  std::lock_guard<std::mutex> lk(mu_);
  manager_ = manager;
}

// The scan begins here, on the powered-on report, because doInitReader only creates the manager.
void SrReader::centralManagerDidUpdateState(platform::ble::CentralManager& central) {
  if (central.state() == platform::ble::CentralState::PoweredOn) {
    platform::ble::ScanOptions options;
    // The same peripheral may be reported many times; the discovery handler drops the repeats.
    options.allowDuplicates = true;
    central.scanForPeripheralsWithServicesOptions({}, options);
  } else if (central.state() == platform::ble::CentralState::PoweredOff) {
    platform::logInfo("SrReader: Bluetooth is powered off");
  }
}

void SrReader::centralManagerDidDiscoverPeripheralAdvertisementDataRSSI(
    platform::ble::CentralManager&, const platform::ble::PeripheralPtr& peripheral,
    const platform::ble::AdvertisementData&, int) {
  if (!peripheral) return;
  std::vector<Waiting> steps;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& p : readers_)
      if (p == peripheral) return;
    // Bounded: the oldest peripheral that is not the matched reader goes.
    if (readers_.size() >= kMaxReaders) {
      for (auto it = readers_.begin(); it != readers_.end(); ++it) {
        // Evicting the matched reader would let its next advertisement count as a new discovery.
        if (*it != currentDevice_) {
          readers_.erase(it);
          break;
        }
      }
    }
    readers_.push_back(peripheral);
    // The comparison uses the identifier of the latest call; other peripherals are only
    // remembered.
    if (!deviceUUID_ || peripheral->identifierString() != *deviceUUID_) return;
    found_ = true;
    currentDevice_ = peripheral;
    // Emptying the queue in the same locked section that sets found_ leaves no gap: a call either
    // queued before this and is taken here, or sees found_ set and starts its own step. The swap
    // also means that no queued call starts twice.
    steps.swap(waiting_);
  }
  // Every call made before the discovery starts its step, in order.
  for (const auto& call : steps) startStep(call);
}

// Each queued step gets its own thread, so the discovery callback returns without waiting for a
// connection. A write carries a copy of its command, while the other two need only the callback
// id.
void SrReader::startStep(const Waiting& call) {
  const std::string id = call.callbackId;
  if (call.step == "goRead") {
    detach("SrReader.doRead", [this, id] { doRead(id); });
  } else if (call.step == "getIccid") {
    detach("SrReader.getIccid", [this, id] { getIccidInBG(id); });
  } else if (call.step == "writeCard" && call.command) {
    detach("SrReader.writeCard", [this, command = *call.command] { writeCardInBG(command); });
  }
}

// A failed read is answered OK with the failure text, as in SRfailedBackWithError, whereas ICCID
// and write failures are bridge errors. The page has to tell a failed read by its text.
bridge::BridgeResult SrReader::listenFailure(const std::string& step) {
  if (step == "goRead") return BridgeResult::ok("读取身份证失败:阅读器监听失败");
  if (step == "getIccid") return BridgeResult::error("读ICCID失败:阅读器监听失败");
  return BridgeResult::error("写卡失败:阅读器监听失败");
}

// The caller must hold mu_. When the queue is full the oldest call makes room, so the size stays
// at kMaxWaiting, and that call is returned rather than answered here so that its answer goes out
// after the lock is released.
std::optional<SrReader::Waiting> SrReader::waitForReader(Waiting call) {
  std::optional<Waiting> dropped;
  if (waiting_.size() >= kMaxWaiting) {
    dropped = std::move(waiting_.front());
    waiting_.erase(waiting_.begin());
  }
  waiting_.push_back(std::move(call));
  return dropped;
}

void SrReader::answerDropped(const std::optional<Waiting>& dropped) {
  if (!dropped) return;
  platform::logWarn("SrReader: too many calls wait for the reader; the oldest is answered");
  sendResult(listenFailure(dropped->step), dropped->callbackId);
}

// ---- card read

void SrReader::goRead(const bridge::BridgeCommand&) { platform::logInfo("SrReader goRead"); }

void SrReader::goRead_v2(const bridge::BridgeCommand& command) {
  bool found = false;
  std::optional<Waiting> dropped;
  {
    std::lock_guard<std::mutex> lk(mu_);
    curStep_ = "goRead";
    callbackIdReadId_ = command.callbackId();
    deviceUUID_ = command.stringArgument(0);
    deviceName_ = command.stringArgument(1);
    found = found_;
    // Queued under the lock that read found_; releasing it in between would let a discovery empty
    // the queue first and leave this call behind.
    if (!found) dropped = waitForReader({"goRead", command.callbackId(), std::nullopt});
  }
  answerDropped(dropped);
  platform::logInfo("SrReader goRead_v2 deviceName:" + command.describeArgument(1));
  if (found) {
    const std::string id = command.callbackId();
    detach("SrReader.doRead", [this, id] { doRead(id); });
  } else {
    doInitReader();
  }
}

void SrReader::doRead(const std::string& callbackId) {
  setCurStep("doRead");
  onListeningReader(callbackId, listenFailure("goRead"),
                    [](sr::SRIDCardReader& reader) { reader.startScaleCard(kReadTimeoutSeconds); });
}

// Common path of the three operations: connect the reader, then run start on it. If there is no
// facade or the connection fails, the call is answered with failure and start never runs. Since
// start runs before this method returns, it may capture the caller's locals by reference.
void SrReader::onListeningReader(const std::string& callbackId, const BridgeResult& failure,
                                 const std::function<void(sr::SRIDCardReader&)>& start) {
  std::shared_ptr<sr::SRIDCardReader> reader;
  std::shared_ptr<platform::ble::CentralManager> manager;
  platform::ble::PeripheralPtr device;
  {
    std::lock_guard<std::mutex> lk(mu_);
    reader = reader_;
    manager = manager_;
    device = currentDevice_;
  }
  if (!reader) {
    sendResult(failure, callbackId);
    return;
  }
  // No scan restart or close of another call falls between the connection
  // and the start of this call's operation.
  sr::SRIDCardReader::ReaderUse use(*reader);
  if (!reader->setLisentPeripheralWithCBManager(device, manager)) {
    sendResult(failure, callbackId);
    return;
  }
  // Must be in place before start, so that the operation's reports carry this callback id for
  // answeredCall to pick up.
  sr::SRIDCardReader::AnswerScope answerHere(this, callbackId);
  start(*reader);
}

void SrReader::SRsuccessBackWithData(const platform::ble::PeripheralPtr&, const sr::SRResultData& data) {
  std::string callbackId;
  {
    std::lock_guard<std::mutex> lk(mu_);
    curStep_ = "successBack";
    callbackId = answeredCall(callbackIdReadId_);
  }
  // One read can report success twice, with the text dictionary and with the portrait. Only the
  // dictionary is answered, otherwise the callback would be answered a second time.
  if (const auto* d = std::get_if<records::TextDictionary>(&data)) {
    sendResult(BridgeResult::ok(sr_plugins::idRecordString(*d)), callbackId);
  } else {
    platform::logInfo("SrReader: second success report (portrait), not answered");
  }
}

// Covers -10 to 0 except -8, which gets the default text like any other code.
std::string SrReader::failureText(int code) {
  switch (code) {
    case -10: return "未设置IP";
    case -9: return "连接后台失败";
    case -7: return "读取超时";
    case -6: return "读头数据异常";
    case -5: return "网络传输超时";
    case -4: return "检测不到二代证";
    case -3: return "后台通信出错";
    case -2: return "无后台服务";
    case -1: return "连接读头失败";
    case 0: return "请点击读二代证按钮";
    default: return "未知错误";
  }
}

void SrReader::SRfailedBackWithError(const platform::ble::PeripheralPtr&, const sr::SRError& error) {
  std::string callbackId;
  {
    std::lock_guard<std::mutex> lk(mu_);
    curStep_ = "failedBack";
    callbackId = answeredCall(callbackIdReadId_);
  }
  sendResult(BridgeResult::ok(failureText(error.code)), callbackId);
}

// ---- ICCID

void SrReader::getIccid(const bridge::BridgeCommand& command) {
  bool found = false;
  std::optional<Waiting> dropped;
  {
    std::lock_guard<std::mutex> lk(mu_);
    curStep_ = "getIccid";
    callbackIdReadIccid_ = command.callbackId();
    deviceUUID_ = command.stringArgument(0);
    found = found_;
    if (!found) dropped = waitForReader({"getIccid", command.callbackId(), std::nullopt});
  }
  answerDropped(dropped);
  // With the reader already found, the step runs on the calling thread; only a queued call gets a
  // thread of its own.
  if (found)
    getIccidInBG(command.callbackId());
  else
    doInitReader();
}

void SrReader::getIccidInBG(const std::string& callbackId) {
  onListeningReader(callbackId, listenFailure("getIccid"),
                    [](sr::SRIDCardReader& reader) { reader.readSimICCID(""); });
}

void SrReader::ReadICCIDsuccessBackWithData(const sr::SRIDReadCardInfo& info, const sr::SRResultData& data) {
  if (const auto* code = std::get_if<std::string>(&data)) platform::logInfo("SrReader readSimICCID:" + *code);
  // The answer comes from info; the string in data is only logged. It is copied here because the
  // task on the main queue runs after this report may have returned.
  const std::optional<std::string> iccid = info.ICCID();
  std::string callbackId;
  {
    std::lock_guard<std::mutex> lk(mu_);
    callbackId = answeredCall(callbackIdReadIccid_);
  }
  onMain([this, iccid, callbackId] { getIccidReturn(iccid, callbackId); });
  // Closed only after the answer has been queued, and with mu_ released.
  if (auto r = reader()) r->closeReader();
}

void SrReader::getIccidReturn(const std::optional<std::string>& iccid, const std::string& callbackId) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // A read without an ICCID also clears the value kept from an earlier one.
    simICCID_ = iccid;
  }
  // Every outcome is answered OK; the page tells them apart by the ICCID.
  sendResult(iccid ? BridgeResult::ok(*iccid) : BridgeResult::ok(), callbackId);
}

// ---- card write

void SrReader::writeCard(const bridge::BridgeCommand& command) {
  bool found = false;
  std::optional<Waiting> dropped;
  {
    std::lock_guard<std::mutex> lk(mu_);
    curStep_ = "writeCard";
    commandWriteCard_ = command;
    callbackIdWriteCard_ = command.callbackId();
    deviceUUID_ = command.stringArgument(0);
    found = found_;
    // The whole command is queued, since a later writeCard overwrites commandWriteCard_ before
    // this one may have run.
    if (!found) dropped = waitForReader({"writeCard", command.callbackId(), command});
  }
  answerDropped(dropped);
  if (found)
    writeCardInBG(command);
  else
    doInitReader();
}

// Each write takes the arguments of its own call (not of the latest writeCard).
void SrReader::writeCardInBG(const bridge::BridgeCommand& command) {
  // Option and ICCID are only logged (card data: debug level).
  platform::logCardData("SrReader writeCard option:" + command.describeArgument(1) +
                        " iccid:" + command.describeArgument(2));
  // Argument 0 is the reader's identifier, 1 and 2 are logged above, and 3 and 4 are what is
  // written. Both are converted before the reader is taken.
  const auto imsi = sr::simParamText(sr::SimParam::Imsi, command.argument(3));
  const auto smsCentre = sr::simParamText(sr::SimParam::SmsCentre, command.argument(4));
  onListeningReader(command.callbackId(), listenFailure("writeCard"), [&](sr::SRIDCardReader& reader) {
    reader.writeSimCardWithNo(imsi, smsCentre);
  });
}

void SrReader::writeCardResultBackWithData(const sr::SRIDReadCardInfo& info, const sr::SRResultData&) {
  // The outcome is read from info alone; data is not used.
  const int result = info.writeCardResult();
  std::string callbackId;
  {
    std::lock_guard<std::mutex> lk(mu_);
    callbackId = answeredCall(callbackIdWriteCard_);
  }
  onMain([this, result, callbackId] { writeCardReturn(result, callbackId); });
}

// Only 0 is success, answered OK with an empty text. Any other value, 1 or -1 alike, gives the
// same error, so the page does not learn the code.
void SrReader::writeCardReturn(int writeCardResult, const std::string& callbackId) {
  if (writeCardResult == 0)
    sendResult(BridgeResult::ok(""), callbackId);
  else
    sendResult(BridgeResult::error("写卡失败"), callbackId);
}

// Besides clearing found, the reader's open session is closed once no
// operation uses it: a connected reader does not advertise, and the next
// call's scan would never find it.
void SrReader::resetReader(const bridge::BridgeCommand&) {
  std::shared_ptr<sr::SRIDCardReader> reader;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The next action therefore queues itself and rescans through doInitReader, which also empties
    // the peripheral list.
    found_ = false;
    reader = reader_;
  }
  if (reader) reader->closeSessionWhenFree();
}

// Tells the facade which reports this delegate handles: the read's success and failure, the ICCID
// and the write result. Any other operation is declined.
bool SrReader::implements(sr::SRDelegateOp op) const {
  switch (op) {
    case sr::SRDelegateOp::SRsuccessBackWithData:
    case sr::SRDelegateOp::SRfailedBackWithError:
    case sr::SRDelegateOp::ReadICCIDsuccessBackWithData:
    case sr::SRDelegateOp::writeCardResultBackWithData:
      return true;
    default:
      return false;
  }
}
