/*
 * Turns page calls into SR facade operations and the facade's outcomes into answers. A goRead_v2
 * call is queued first; with no reader matched yet it starts a scan, and the queue is emptied by
 * the scan time-out or by doRead, which files the calls under a tag that the later report looks
 * up. ICCID and write calls skip the queue: they are refused until a reader is matched, then run
 * on a thread of their own. A write uses the ICCID kept from the last successful ICCID read, so
 * the order of page calls matters. mu_ is not recursive and is released before the facade is
 * called or an answer sent.
 */
#include "plugins/sr_reader_v1.h"

#include <charconv>
#include <variant>

#include "SRIDCardReader/sim_card/sim_card_builders.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "plugins/sr_facade_source.h"

ZIZAR_BRIDGE_PLUGIN(SrReader_v1, {"initReader", &SrReader_v1::initReader}, {"goRead", &SrReader_v1::goRead},
                    {"goRead_v2", &SrReader_v1::goRead_v2}, {"getIccid", &SrReader_v1::getIccid},
                    {"writeCard", &SrReader_v1::writeCard}, {"resetReader", &SrReader_v1::resetReader})

using bridge::BridgeResult;

namespace {

// The whole text as a decimal integer; none for anything else.
std::optional<int> integerOf(const std::string& text) {
  int v = 0;
  const char* end = text.data() + text.size();
  // from_chars accepts no leading space or plus sign and reports overflow in ec; comparing ptr
  // with end rejects trailing text. "-13" gives -13, while "", "+5" and "5x" give none.
  const auto r = std::from_chars(text.data(), end, v);
  if (text.empty() || r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return v;
}

}  // namespace

SrReader_v1::SrReader_v1() = default;

SrReader_v1::~SrReader_v1() {
  // Lowered first, because work queued by onMain and a scan timer about to fire test this flag
  // before touching the object. The step threads hold a plain this and do not test it, which is
  // why they are waited for below; an answer they post meanwhile is dropped.
  alive_->store(false);
  cancelScanTimer();
  std::shared_ptr<sr::SRIDCardReader> reader;
  {
    std::lock_guard<std::mutex> lk(mu_);
    reader = reader_;
  }
  // The step threads may still start an operation for this object: the
  // facade forgets it after them (a report of it under way ends first).
  while (running_.load() > 0) platform::clock().sleepFor(std::chrono::milliseconds(5));
  if (reader) reader->forgetDelegate(this);  // also for the operations started for it
}

void SrReader_v1::setCurStep(std::string step) {
  std::lock_guard<std::mutex> lk(mu_);
  curStep_ = std::move(step);
}
std::string SrReader_v1::curStep() const {
  std::lock_guard<std::mutex> lk(mu_);
  return curStep_;
}
bool SrReader_v1::found() const {
  std::lock_guard<std::mutex> lk(mu_);
  return found_;
}
bool SrReader_v1::scanTimeoutPending() const {
  std::lock_guard<std::mutex> lk(mu_);
  return scanTimer_ != 0 && platform::RunLoop::main().hasTimer(scanTimer_);
}
std::optional<std::string> SrReader_v1::simICCID() const {
  std::lock_guard<std::mutex> lk(mu_);
  return simICCID_;
}

void SrReader_v1::onMain(std::function<void()> fn) {
  // The queued work holds the flag weakly, so it can tell a destroyed plugin (lock fails) from one
  // being destroyed (flag false). The test and fn run together on the main thread, so this holds
  // as long as the plugin is destroyed on that thread too.
  std::weak_ptr<std::atomic<bool>> alive = alive_;
  platform::mainQueue().async([alive, fn = std::move(fn)] {
    auto a = alive.lock();
    if (a && a->load()) fn();
  });
}

void SrReader_v1::background(const char* name, std::function<void()> fn) {
  // Counted before the thread exists; counting inside it would let the destructor see zero while a
  // step is about to start. The decrement is the thread's last use of the object.
  ++running_;
  platform::detachThread(name, [this, fn = std::move(fn)] {
    fn();
    --running_;
  });
}

// Builds the list entry the facade is asked to connect to, carrying just the name. The name is the
// one given by the latest goRead_v2, also for ICCID and write steps, whose own actions store an
// identifier but no name.
sr::SRMyPeripheral SrReader_v1::entryNamedDevice() const {
  sr::SRMyPeripheral entry;
  std::lock_guard<std::mutex> lk(mu_);
  entry.setAdvName(deviceName_.value_or(""));
  return entry;
}

// ---- initReader and the scan

void SrReader_v1::initReader(const bridge::BridgeCommand&) { doInitReader(); }

void SrReader_v1::doInitReader() {
  setCurStep("initReader");
  auto reader = sr_plugins::facadeFor(sr::srLoginSettings().srReaderV1);
  // The delegate is set before the scan is refreshed. The facade may be null; the scan time-out is
  // then still armed and ends the waiting calls.
  if (reader) reader->setDelegate(this);
  {
    std::lock_guard<std::mutex> lk(mu_);
    reader_ = reader;
  }
  scanReader();
  std::lock_guard<std::mutex> lk(mu_);
  readers_.clear();
}

void SrReader_v1::cancelScanTimer() {
  platform::TimerId id = 0;
  {
    // The id is taken and zeroed in one locked step, so two callers cannot both cancel it; 0 means
    // no timer.
    std::lock_guard<std::mutex> lk(mu_);
    id = scanTimer_;
    scanTimer_ = 0;
  }
  if (id) platform::RunLoop::main().cancelTimer(id);
}

void SrReader_v1::scanReader() {
  setCurStep("scanReader");
  // One time-out runs at a time and counts from the latest scan. If goRead_v2 is called at 0 s and
  // again for the same name at 15 s, the timer is armed anew and both calls are answered at 35 s.
  cancelScanTimer();
  std::weak_ptr<std::atomic<bool>> alive = alive_;
  const auto id = platform::RunLoop::main().addTimer(platform::secondsF(kScanTimeout), [this, alive] {
    auto a = alive.lock();
    if (a && a->load()) scanTimeout();
  });
  std::shared_ptr<sr::SRIDCardReader> reader;
  {
    std::lock_guard<std::mutex> lk(mu_);
    scanTimer_ = id;
    reader = reader_;
  }
  if (reader) reader->refreshDeviceList();
}

void SrReader_v1::scanTimeout() {
  std::vector<std::string> calls;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The timer has fired, so its id is just forgotten. Emptying the queue under the lock means a
    // call goes either to this time-out or to a read, not to both.
    scanTimer_ = 0;
    curStep_ = "scanTimeout";
    calls = waitingReads_.takeAll();
  }
  // Time-outs and card-read failures are sent as ok results carrying a text, unlike ICCID and
  // write failures, which are error results; the page has to tell them from a record by the text.
  answerAll(calls, BridgeResult::ok(kScanTimeoutText));
}

void SrReader_v1::answerAll(const std::vector<std::string>& callbackIds, const BridgeResult& result) {
  for (const auto& id : callbackIds) sendResult(result, id);
}

// ---- card read

void SrReader_v1::goRead(const bridge::BridgeCommand&) { platform::logInfo("SrReader_v1 goRead"); }

void SrReader_v1::goRead_v2(const bridge::BridgeCommand& command) {
  bool found = false;
  std::vector<std::string> ended;  // waiting calls for another reader, or too many
  {
    std::lock_guard<std::mutex> lk(mu_);
    curStep_ = "goRead";
    callbackIdReadId_ = command.callbackId();
    deviceUUID_ = command.stringArgument(0);
    deviceName_ = command.stringArgument(1);
    found = found_;
    // Queued even when the reader is already found, because doRead takes its calls from the queue
    // and not from an argument. The calls pushed out are answered after the lock is released.
    ended = waitingReads_.add(command.callbackId(), deviceName_);
  }
  answerAll(ended, BridgeResult::ok(kScanTimeoutText));
  // found_ stays set until resetReader, so a call naming another reader also goes straight to
  // doRead, which asks the facade for the new name.
  if (found)
    doRead();
  else
    doInitReader();
}

void SrReader_v1::didUpdatePeripheralList(const std::vector<sr::SRMyPeripheral>& list) {
  bool matched = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // A list that arrives while a read is under way or has just ended is ignored; otherwise a
    // repeated list would match again and start a second read.
    if (curStep_ == "doRead" || curStep_ == "successBack" || curStep_ == "failedBack") return;
    readers_.clear();
    for (const auto& entry : list) {
      readers_.push_back(entry);
      if (deviceName_ && entry.advName() == *deviceName_) {
        found_ = true;
        matched = true;
        // The list is kept up to the match: with entries A, B, C and the name B, readers_ holds A
        // and B.
        break;
      }
    }
  }
  // Called after the lock is released, since doRead takes mu_ itself.
  if (matched) doRead();
}

// The read answers the goRead_v2 calls waiting when it starts.
void SrReader_v1::doRead() {
  setCurStep("doRead");
  cancelScanTimer();
  std::shared_ptr<sr::SRIDCardReader> reader;
  std::vector<std::string> calls;
  std::string tag;
  {
    std::lock_guard<std::mutex> lk(mu_);
    reader = reader_;
    calls = waitingReads_.takeAll();
    // The counter grows with each read, even one that fails to connect, so a tag such as
    // "SrReader_v1.read.2" is not used twice by this object.
    tag = "SrReader_v1.read." + std::to_string(++reads_);
  }
  // Held from before the connection until the read is started, so a resetReader in between cannot
  // have the session closed under it. It is optional because there may be no reader.
  std::optional<sr::SRIDCardReader::ReaderUse> use;
  if (reader) use.emplace(*reader);
  if (reader && reader->setLisentPeripheral(entryNamedDevice())) {
    {
      // The calls are filed before the read starts: its report comes on another thread and could
      // otherwise look the tag up before it is there.
      std::lock_guard<std::mutex> lk(mu_);
      readCalls_[tag] = std::move(calls);
    }
    // Reports of the operation started inside this scope carry the tag, which answerReadCalls gets
    // back from answeringTag.
    sr::SRIDCardReader::AnswerScope answerHere(this, tag);
    reader->startScaleCard();
  } else {
    answerAll(calls, BridgeResult::ok("读卡失败，请重试"));
  }
}

void SrReader_v1::answerReadCalls(const BridgeResult& result) {
  const std::string& tag = sr::SRIDCardReader::answeringTag();
  std::vector<std::string> calls;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // An empty tag means the operation was started outside an answer scope; the latest goRead_v2
    // call gets the result.
    if (tag.empty()) {
      calls.push_back(callbackIdReadId_);
    } else if (auto it = readCalls_.find(tag); it != readCalls_.end()) {
      calls = std::move(it->second);
      // Erased with the first report, so a second one under the same tag finds no calls and is
      // only logged.
      readCalls_.erase(it);
    }
  }
  if (calls.empty()) platform::logInfo("SrReader_v1: a read result no call waits for, not answered");
  answerAll(calls, result);
}

void SrReader_v1::successBackWithData(const platform::ble::PeripheralPtr&, const sr::SRResultData& data) {
  setCurStep("successBack");
  if (const auto* d = std::get_if<records::TextDictionary>(&data))
    answerReadCalls(BridgeResult::ok(sr_plugins::idRecordString(*d)));
  else
    platform::logInfo("SrReader_v1: second success report (portrait), not answered");
}

std::string SrReader_v1::failureText(int code) {
  switch (code) {
    case -9: return "不能连接到服务器";
    case -6: return "与阅读器通信出错";
    case -5: return "网络超时";
    case -4: return "不能检测到身份证，请放置身份证或者检查身份证在阅读器上的位置";
    case -3: return "后台通信出错";
    case -2: return "无后台服务";
    case -1: return "不能检查到阅读器";
    case 0: return "请点击开始按钮，开始读身份证";
    default: return "其它错误";
  }
}

void SrReader_v1::failedBackWithError(const platform::ble::PeripheralPtr&, const sr::SRError& error) {
  setCurStep("failedBack");
  answerReadCalls(BridgeResult::ok(failureText(error.code)));
}

// ---- ICCID

void SrReader_v1::getIccid(const bridge::BridgeCommand& command) {
  bool found = false;
  std::string callbackId = command.callbackId();
  {
    std::lock_guard<std::mutex> lk(mu_);
    curStep_ = "getIccid";
    callbackIdReadIccid_ = callbackId;
    deviceUUID_ = command.stringArgument(0);
    found = found_;
  }
  // No scan is started here: a device list must have matched the reader before, or the call is
  // refused at once.
  if (!found) {
    sendResult(BridgeResult::error("设备未连接"), callbackId);
    return;
  }
  // The callback id travels by value; the member may already belong to a later getIccid when the
  // step ends.
  background("SrReader_v1.getIccid", [this, callbackId] { getIccidInBG(callbackId); });
}

void SrReader_v1::getIccidInBG(const std::string& callbackId) {
  std::shared_ptr<sr::SRIDCardReader> reader;
  {
    std::lock_guard<std::mutex> lk(mu_);
    curStep_ = "getIccidInBG";
    reader = reader_;
  }
  if (!reader) {
    sendResult(BridgeResult::error("读取ICCID失败"), callbackId);
    return;
  }
  sr::SRIDCardReader::ReaderUse use(*reader);
  if (!reader->setLisentPeripheral(entryNamedDevice())) {
    sendResult(BridgeResult::error("读取ICCID失败"), callbackId);
    return;
  }
  // This call blocks until the facade returns the record, hence the separate thread.
  auto record = reader->readCardInfo("3");
  onMain([this, record, callbackId] { getIccidReturn(record, callbackId); });
}

std::string SrReader_v1::iccidFailureText(const std::string& retCode) {
  // Text that is no integer becomes 1, which has no case and so gets the default text; "-2" gives
  // "此卡非白卡".
  switch (integerOf(retCode).value_or(1)) {
    case -3: return "未检测到写卡器";
    case -2: return "此卡非白卡";
    case -1: return "获取ICCID出错";
    default: return "其它错误";
  }
}

void SrReader_v1::getIccidReturn(const std::shared_ptr<sr::SRIDReadCardInfo>& record,
                                 const std::string& callbackId) {
  const std::string retCode = record ? record->retCode().value_or("") : "";
  const std::optional<std::string> iccid = record ? record->ICCID() : std::nullopt;
  {
    std::lock_guard<std::mutex> lk(mu_);
    curStep_ = "getIccidReturn";
    // A failed read, including a null record (empty code), leaves the earlier ICCID in place. Code
    // "0" without an ICCID replaces it with none and is answered ok without a value.
    if (retCode == "0") simICCID_ = iccid;
  }
  if (retCode == "0")
    sendResult(iccid ? BridgeResult::ok(*iccid) : BridgeResult::ok(), callbackId);
  else
    sendResult(BridgeResult::error(iccidFailureText(retCode)), callbackId);
}

// ---- card write

void SrReader_v1::writeCard(const bridge::BridgeCommand& command) {
  bool found = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    curStep_ = "writeCard";
    callbackIdWriteCard_ = command.callbackId();
    deviceUUID_ = command.stringArgument(0);
    found = found_;
  }
  if (!found) {
    sendResult(BridgeResult::error("未找到设备"), command.callbackId());
    return;
  }
  background("SrReader_v1.writeCard", [this, command] { writeCardInBG(command); });
}

void SrReader_v1::writeCardInBG(const bridge::BridgeCommand& command) {
  std::shared_ptr<sr::SRIDCardReader> reader;
  std::optional<std::string> iccid;
  {
    std::lock_guard<std::mutex> lk(mu_);
    curStep_ = "writeCardInBG";
    reader = reader_;
    // This remembered ICCID is what the facade receives, or an empty text if there is none; the
    // page's own argument 2 goes to the log alone.
    iccid = simICCID_;
  }
  const std::optional<std::string> option = command.stringArgument(1);
  platform::logCardData("SrReader_v1 writeCard iccid:" + command.describeArgument(2));
  const auto imsi = sr::simParamText(sr::SimParam::Imsi, command.argument(3));
  const auto number = sr::simParamText(sr::SimParam::Msisdn, command.argument(4));
  // A reader of that name that cannot be connected is not written: the
  // session open may be another reader's, holding a card nobody named.
  std::string code = "-3";
  // The code set above stands both for no reader and for a failed connection, and is answered as
  // "连接阅读器失败".
  if (reader) {
    sr::SRIDCardReader::ReaderUse use(*reader);
    if (reader->setLisentPeripheral(entryNamedDevice()))
      code = reader->insertCardIccidImsiNumber(option, iccid.value_or(""), imsi, number);
  }
  onMain([this, code, callbackId = command.callbackId()] { writeCardReturn(code, callbackId); });
}

std::string SrReader_v1::writeFailureText(const std::string& code) {
  switch (integerOf(code).value_or(1)) {
    case -13: return "写入手机号码失败";
    case -12: return "验证短信中心号失败";
    case -6: return "写入IMSI失败";
    case -5: return "请确认写卡器已打开并插入白卡";
    case -3: return "连接阅读器失败";
    case -2: return "白卡已更换";
    case -1: return "写卡参数解析失败";
    default: return "其它错误";
  }
}

void SrReader_v1::writeCardReturn(const std::string& code, const std::string& callbackId) {
  setCurStep("writeCardReturn");
  // Success is the exact text "0". Anything else is an error: "-6" gives "写入IMSI失败", and an
  // unlisted code such as "-4" gives the default text.
  if (code == "0")
    sendResult(BridgeResult::ok(""), callbackId);
  else
    sendResult(BridgeResult::error(writeFailureText(code)), callbackId);
}

// As SrReader's: the open session closes once no operation uses the reader.
void SrReader_v1::resetReader(const bridge::BridgeCommand&) {
  std::shared_ptr<sr::SRIDCardReader> reader;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Only the match is dropped: the next goRead_v2 scans again, and ICCID and write calls are
    // refused until a list matches. The device name and the remembered ICCID stay.
    found_ = false;
    reader = reader_;
  }
  if (reader) reader->closeSessionWhenFree();
}

std::optional<std::string> SrReader_v1::findDeviceName(const std::optional<std::string>& name) const {
  if (!name) return std::nullopt;
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& entry : readers_)
    if (entry.advName() == *name) return deviceName_;
  return std::nullopt;
}

bool SrReader_v1::implements(sr::SRDelegateOp op) const {
  // Just the card-read reports come through the delegate; ICCID and write results are return
  // values of the facade calls.
  return op == sr::SRDelegateOp::successBackWithData || op == sr::SRDelegateOp::failedBackWithError;
}
