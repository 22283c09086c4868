/*
 * Runs identity-card reads and SIM actions on one shared card reader. A read goes from Looking
 * through StepWaiting, Listening and Reading back to Idle, driven by device reports, timers and
 * reader callbacks. SIM actions queue in sims_, and the front one runs. Only one reader is
 * selected at a time, so each side checks the other before selecting, and a disconnect after a
 * failure waits while the reader is in use. answerRead and answerSim reply to all callers joined
 * to an action, then let the next SIM action start.
 */
#include "plugins/ruv_u53_reader.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "plugins/ruv_sim_input.h"
#include "plugins/vel_ble.h"
#include "records/text.h"

namespace {
// Declared, so the settings file's keys are known at start-up.
const platform::SettingDeclaration kHostDeclared{RuvU53Reader::kHostSetting, RuvU53Reader::kHostDefault};
const platform::SettingDeclaration kPortDeclared{RuvU53Reader::kPortSetting, RuvU53Reader::kPortDefault,
                                                 {1, 65535, true}};
}  // namespace

ZIZAR_BRIDGE_PLUGIN(RuvU53Reader, {"initReader", &RuvU53Reader::initReader},
                    {"goRead", &RuvU53Reader::goRead}, {"getIccid", &RuvU53Reader::getIccid},
                    {"writeCard", &RuvU53Reader::writeCard}, {"resetReader", &RuvU53Reader::resetReader})

namespace {

constexpr const char* kInitAnswer = "RuvU53Reader initReader success";
constexpr const char* kScanTimeoutText = "读卡器连接失败，请重新设置";
constexpr const char* kListenFailed = "设备监听失败";
constexpr const char* kConnectFailed = "设备连接失败";
constexpr const char* kNoDevice = "设备为空";
constexpr const char* kDeviceNotFound = "未找到设备";
constexpr const char* kIccidFailed = "读卡失败,请确认卡是否插好";
constexpr const char* kNotBlank = "此卡非白卡";
constexpr const char* kWriteFailed = "写卡失败";
constexpr const char* kWriteDone = "写卡成功";
// Differs from kWriteFailed by the final mark alone: it is sent when the card was written but the
// message result is not 1.
constexpr const char* kSmsFailed = "写卡失败!";

// Used for the logged duration of a read; no timing decision depends on it.
std::int64_t nowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

RuvU53Reader::RuvU53Reader() {
  auto& s = platform::settings();
  if (!s.contains(kHostSetting)) s.registerDefault(kHostSetting, kHostDefault);
  if (!s.contains(kPortSetting)) s.registerDefault(kPortSetting, kPortDefault);
}

RuvU53Reader::~RuvU53Reader() {
  *alive_ = false;
  cancel(scanTimer_);
  // The reader is a shared instance that may by now have another delegate, which must not be
  // removed.
  if (reader_ && reader_->delegate() == this) reader_->setDelegate(nullptr);
}

// Timers hold a weak pointer to the alive flag, so one that fires after the plugin is destroyed
// does nothing. Most timers here therefore need no cancelling.
platform::TimerId RuvU53Reader::schedule(double seconds, std::function<void()> fn) {
  std::weak_ptr<bool> alive = alive_;
  return platform::RunLoop::main().addTimer(platform::secondsF(seconds), [alive, fn = std::move(fn)] {
    auto a = alive.lock();
    if (a && *a) fn();
  });
}

// Takes the slot by reference and zeroes it, since 0 means that no timer is pending; cancelling
// twice does no harm.
void RuvU53Reader::cancel(platform::TimerId& slot) {
  if (slot) platform::RunLoop::main().cancelTimer(slot);
  slot = 0;
}

// Pairs the identifier with the name from the last matching device report, so the name is only as
// fresh as that report.
RUVMyPeripheral RuvU53Reader::entry(const std::optional<std::string>& uuid) const {
  return RUVMyPeripheral{deviceName_, uuid.value_or("")};
}

// ---- initReader and the scan ----

void RuvU53Reader::initReader(const bridge::BridgeCommand& command) {
  doInitReader();
  // Sent as soon as the scan has started, without waiting for a reader to be found.
  sendResult(bridge::BridgeResult::ok(kInitAnswer), command.callbackId());
}

void RuvU53Reader::doInitReader() {
  curStep_ = "initReader";
  reader_ = &SYDIDCardReader::instance();
  auto& s = platform::settings();
  std::string host = kHostDefault;
  const auto h = s.get(kHostSetting);
  if (h.is_string()) host = h.get<std::string>();
  else platform::logWarn(std::string("setting ") + kHostSetting + " is not a text; using the default");
  const long port = static_cast<long>(s.getInt(kPortSetting, kPortDefault));
  reader_->setServerIpAndPortSerVerSndIpAndPortSnd(host, port, host, port);
  reader_->setDelegate(this);
  // Scans twice, now and after kSecondScanStep. The second scan restarts the time-out, so the wait
  // ends kScanTimeout after that second scan.
  schedule(kSecondScanStep, [this] { scanReader(); });
  scanReader();
}

void RuvU53Reader::scanReader() {
  // Removes the earlier time-out, so at most one is pending.
  cancel(scanTimer_);
  scanTimer_ = schedule(kScanTimeout, [this] { scanTimeout(); });
  if (reader_) reader_->refreshDeviceList();
}

void RuvU53Reader::scanTimeout() {
  // The timer has just fired, so there is nothing to cancel. doRead takes a non-zero slot to mean
  // that a scan is still running.
  scanTimer_ = 0;
  if (readPhase_ == ReadPhase::Looking || readPhase_ == ReadPhase::StepWaiting) {
    // Failures of a read go out as OK results carrying a text, while those of SIM actions are
    // error results. The read is answered first, so its phase is Idle when the disconnect checks
    // for use.
    answerRead(bridge::BridgeResult::ok(kScanTimeoutText));
    disconnectAfterFailure();
    return;
  }
  // No goRead looks for its reader (a scan of initReader alone, or one
  // started while an action runs): nothing to answer, and a reader in use
  // stays connected.
  if (reader_ && !readerInUse()) reader_->RUVDisConnect();
}

// ---- goRead ----

void RuvU53Reader::goRead(const bridge::BridgeCommand& command) {
  // A call for the reader already being read shares that read's result; a call for another one is
  // refused at once rather than queued.
  const auto uuid = command.stringArgument(0);
  deviceUUID_ = uuid;
  if (readPhase_ != ReadPhase::Idle) {
    if (uuid == readUUID_) {
      platform::logInfo("RuvU53Reader goRead: joins the pending read");
      readCallbacks_.push_back(command.callbackId());
    } else {
      platform::logInfo("RuvU53Reader goRead: a read of another reader is pending");
      sendResult(bridge::BridgeResult::ok(kListenFailed), command.callbackId());
    }
    return;
  }
  curStep_ = "goRead";
  readUUID_ = uuid;
  readCallbacks_ = {command.callbackId()};
  // A new number makes step timers left over from an earlier read drop out when they compare
  // theirs.
  ++readGen_;
  readPhase_ = ReadPhase::Looking;
  // found_ says that some reader was matched before, not that it was this one; select in doRead
  // decides that.
  if (!found_) {
    doInitReader();
  } else {
    doRead();
  }
}

void RuvU53Reader::didUpdatePeripheralList(const std::vector<RUVMyPeripheralPtr>& list) {
  // Once an action has ended and no read is pending, reports no longer change the remembered
  // device.
  if (readPhase_ == ReadPhase::Idle && (curStep_ == "successBack" || curStep_ == "failedBack")) return;
  // The pending read's reader, else the identifier of the latest action.
  const auto& uuid = readPhase_ != ReadPhase::Idle ? readUUID_ : deviceUUID_;
  if (!uuid) return;
  for (const auto& e : list) {
    if (!e || e->mac != *uuid) continue;
    // The step timer is already set, so the report has nothing more to start.
    if (readPhase_ == ReadPhase::StepWaiting) break;
    deviceName_ = e->advName;
    foundDeviceUUID_ = e->mac;
    found_ = true;
    // Only a goRead looking for its reader starts a read: a list that comes
    // while a read listens or reads, or with no goRead waiting, starts none.
    if (readPhase_ != ReadPhase::Looking) continue;
    // The timer keeps the number of its read. If that read is answered and another begins before
    // it fires, the numbers differ and it does nothing.
    const std::uint64_t gen = readGen_;
    schedule(kReadStep, [this, gen] {
      if (gen == readGen_ && readPhase_ == ReadPhase::StepWaiting) doRead();
    });
    readPhase_ = ReadPhase::StepWaiting;
  }
}

void RuvU53Reader::doRead() {
  if (simHolds() && sims_.front().uuid != readUUID_) {
    // A SIM action holds another reader: selecting this one would move its
    // commands to this reader's card.
    platform::logInfo("RuvU53Reader: a SIM action holds another reader; the read step cannot listen");
    // The read ends here, so its scan time-out must not fire later.
    cancel(scanTimer_);
    answerRead(bridge::BridgeResult::ok(kListenFailed));
    // The failed read may have been what held back a disconnect.
    actionAnswered();
    return;
  }
  if (!select(readUUID_)) {
    // The second scan step empties the facade's lists; a reader matched
    // before it is listed again by the next report, which starts a new
    // read step. Answering now would fail a read whose reader is there.
    if (reader_ && scanTimer_ != 0 && !listed()) {
      platform::logInfo("RuvU53Reader: the reader is not listed since the last scan step; waiting for it");
      // The scan time-out stays set on this path, so the wait for a new report still has an end.
      readPhase_ = ReadPhase::Looking;
      return;
    }
    cancel(scanTimer_);
    answerRead(bridge::BridgeResult::ok(kListenFailed));
    actionAnswered();
    return;
  }
  // The reader is selected: the scan time-out must not end the read from here on.
  cancel(scanTimer_);
  readPhase_ = ReadPhase::Listening;
  const std::uint64_t gen = readGen_;
  // Leaves kReadStart between selecting the reader and starting the card read; the checks drop the
  // step if the read has ended meanwhile.
  schedule(kReadStart, [this, gen] {
    if (gen == readGen_ && readPhase_ == ReadPhase::Listening) doConnectToDev();
  });
}

// Compares identifier and name, the same pair that entry passes when selecting. The caller must
// have made sure that reader_ is set.
bool RuvU53Reader::listed() const {
  for (const auto& e : reader_->peripheralArray()) {
    if (e && e->mac == readUUID_.value_or("") && e->advName == deviceName_) return true;
  }
  return false;
}

void RuvU53Reader::doConnectToDev() {
  readIDtimeInterval_ = nowMilliseconds();
  // Set before the reader is started, so a result delivered during that call is accepted instead
  // of dropped.
  readPhase_ = ReadPhase::Reading;
  if (reader_) reader_->startScaleCard(kReadTimeout);
}

void RuvU53Reader::answerRead(const bridge::BridgeResult& result) {
  readPhase_ = ReadPhase::Idle;
  ++readGen_;
  // The ids are moved out and the phase is Idle before the first answer, so a goRead that arrives
  // while answers go out starts a read of its own and does not mix its id with these.
  const auto callbacks = std::move(readCallbacks_);
  readCallbacks_.clear();
  for (const auto& id : callbacks) sendResult(result, id);
  // A SIM action may wait for the reader this read held.
  startNextSimLater();
}

// A key missing from the card data gives an empty field. Blanks are removed from the name alone;
// the other fields go in as read.
std::string RuvU53Reader::idRecordString(const records::TextDictionary& d) {
  auto get = [&](const char* key) {
    const auto it = d.find(key);
    return it == d.end() ? std::string() : it->second;
  };
  namespace k = records::cardkey;
  records::IdRecordFields f;
  f.name = records::removeBlanks(get(k::kName));
  f.idNumber = get(k::kCardNo);
  f.address = get(k::kAddress);
  f.sex = get(k::kSex);
  f.validFrom = get(k::kEffectedDate);
  f.validTo = get(k::kExpiredDate);
  f.nation = get(k::kNation);
  f.birth = get(k::kBorn);
  f.authority = get(k::kIssuedAt);
  return records::idRecordString(f);
}

void RuvU53Reader::successBackWithData(const ReadCardData& data) {
  // The portrait bitmap comes from the photo thread: ignored there, touching
  // no state of the plugin.
  const auto* dict = std::get_if<records::TextDictionary>(&data);
  if (!dict) return;
  // A result can arrive after its read was already answered, and must not answer a later one that
  // has not reached Reading.
  if (readPhase_ != ReadPhase::Reading) {
    platform::logInfo("RuvU53Reader: a card text with no read waiting for it was dropped");
    return;
  }
  curStep_ = "successBack";
  platform::logInfo(platform::stringPrintf("RuvU53Reader read took %lld ms",
                                           static_cast<long long>(nowMilliseconds() - readIDtimeInterval_)));
  // Answering first sets the phase to Idle, so a held disconnect is then judged without this read.
  answerRead(bridge::BridgeResult::ok(idRecordString(*dict)));
  actionAnswered();
}

void RuvU53Reader::failedBackWithError(const DCError& error) {
  curStep_ = "failedBack";
  // One callback reports failures of both kinds of work. A SIM action that has started takes the
  // failure; a read gets it when none has.
  switch (simStarted_) {
    case Started::Iccid:
      // starting_ is true just during the call into the reader, so a failure inside that call is
      // reported as a failed connection and a later one as a failed card read.
      answerSim(bridge::BridgeResult::error(starting_ ? kConnectFailed : kIccidFailed));
      break;
    case Started::Write:
      answerSim(bridge::BridgeResult::error(starting_ ? kConnectFailed : kWriteFailed));
      break;
    case Started::None:
      // Error code 5, for example, is sent as "读卡失败[5]".
      if (readPhase_ == ReadPhase::Reading) {
        answerRead(
            bridge::BridgeResult::ok(platform::stringPrintf("读卡失败[%ld]", static_cast<long>(error.code))));
      } else {
        platform::logInfo(platform::stringPrintf("RuvU53Reader: failure %d with no action running", error.code));
      }
      break;
  }
  disconnectAfterFailure();
}

bool RuvU53Reader::readerInUse() const {
  if (readHolds() || simHolds()) return true;
  // A SIM action queued for it would find it disconnected.
  return std::any_of(sims_.begin(), sims_.end(), [this](const SimAction& a) { return a.uuid == selectedUUID_; });
}

void RuvU53Reader::disconnectAfterFailure() {
  if (readerInUse()) {
    platform::logInfo("RuvU53Reader: the disconnect after a failure waits for the other action");
    // Remembered until actionAnswered tries again after the other action has ended.
    disconnectHeld_ = true;
    return;
  }
  disconnectHeld_ = false;
  if (reader_) reader_->RUVDisConnect();
}

// The retry repeats the check for use, so the disconnect may be held again.
void RuvU53Reader::actionAnswered() {
  if (disconnectHeld_) disconnectAfterFailure();
}

// ---- getIccid and writeCard ----

void RuvU53Reader::getIccid(const bridge::BridgeCommand& command) {
  deviceUUID_ = command.stringArgument(0);
  // Set by a matching device report and cleared by resetReader: without a reader found, nothing is
  // queued.
  if (!found_) {
    sendResult(bridge::BridgeResult::error(kNoDevice), command.callbackId());
    return;
  }
  SimAction a;
  a.kind = Started::Iccid;
  a.uuid = deviceUUID_;
  queueSim(std::move(a), command.callbackId(), kIccidStep);
}

void RuvU53Reader::writeCard(const bridge::BridgeCommand& command) {
  deviceUUID_ = command.stringArgument(0);
  if (!found_) {
    sendResult(bridge::BridgeResult::error(kDeviceNotFound), command.callbackId());
    return;
  }
  // The page's IMSI and SMS-centre number reach the card only as 15 and 11
  // ASCII digits: nothing else is ever sent.
  const auto imsi = ruv::simArgumentText(command.argument(3));
  const auto sms = ruv::simArgumentText(command.argument(4));
  // An IMSI sent as the JSON number 460001234567890 passes by its 15-digit text; a leading "+" or
  // a blank is refused.
  if (!imsi || !ruv::isImsi(*imsi) || !sms || !ruv::isSmsCentre(*sms)) {
    platform::logInfo("RuvU53Reader writeCard: IMSI or SMS-centre number refused");
    sendResult(bridge::BridgeResult::error(kWriteFailed), command.callbackId());
    return;
  }
  SimAction a;
  a.kind = Started::Write;
  a.uuid = deviceUUID_;
  a.imsi = *imsi;
  a.sms = *sms;
  queueSim(std::move(a), command.callbackId(), kWriteStep);
}

void RuvU53Reader::queueSim(SimAction action, const std::string& callbackId, double delay) {
  if (!sims_.empty()) {
    // Only the last action is compared, so a joined call cannot get ahead of a different action
    // queued between them. The last may already be running, and the call then shares its result.
    SimAction& last = sims_.back();
    if (last.kind == action.kind && last.uuid == action.uuid && last.imsi == action.imsi && last.sms == action.sms) {
      platform::logInfo("RuvU53Reader: joins the pending SIM action that asks the same");
      last.callbacks.push_back(callbackId);
      return;
    }
  }
  action.id = ++nextSimId_;
  action.callbacks = {callbackId};
  action.delay = delay;
  // With a delay of 2 seconds, an action queued at second 10 is not started before second 12.
  action.dueAt = platform::clock().now() + platform::secondsF(delay);
  if (!sims_.empty()) platform::logInfo("RuvU53Reader: a SIM action waits for the one before it");
  sims_.push_back(std::move(action));
  schedule(delay, [this] { startNextSim(); });
  // Tried at once as well as after the delay: this first try can already select the reader, which
  // then has the delay to connect.
  startNextSim();
}

bool RuvU53Reader::select(const std::optional<std::string>& uuid) {
  if (!reader_ || !reader_->setLisentPeripheral(entry(uuid))) return false;
  // Changed only on success, so it names the reader last accepted.
  selectedUUID_ = uuid;
  return true;
}

void RuvU53Reader::startNextSim() {
  // Timers, new calls and finished actions all lead here, so a call with nothing to do must be
  // harmless.
  if (simStarted_ != Started::None || sims_.empty()) return;
  SimAction& a = sims_.front();
  if (!a.selected) {
    if (readHolds() && readUUID_ != a.uuid) {
      platform::logInfo("RuvU53Reader: a SIM action waits for the read of another reader");
      return;  // answerRead starts it
    }
    // Worked out before select, which overwrites selectedUUID_.
    const bool moves = selectedUUID_ != a.uuid;
    if (!select(a.uuid)) {
      // answerSim ignores a call while no action is marked as started, so the mark is set even
      // though nothing ran.
      simStarted_ = a.kind;
      answerSim(bridge::BridgeResult::error(kConnectFailed));
      return;
    }
    a.selected = true;
    if (moves) {
      // Another reader: it gets its step delay to connect, as a first call does.
      const std::uint64_t id = a.id;
      // Queued at second 0 with a delay of 2 but selected at second 5, the action becomes due at
      // second 7 instead of 2.
      a.dueAt = std::max(a.dueAt, platform::clock().now() + platform::secondsF(a.delay));
      schedule(a.delay, [this, id] {
        // By then the action may be finished and another at the front; its id tells them apart.
        if (!sims_.empty() && sims_.front().id == id) startNextSim();
      });
    }
  }
  // Too early: the timer set for the delay calls again.
  if (platform::clock().now() < a.dueAt) return;
  simStarted_ = a.kind;
  if (!reader_) {
    answerSim(bridge::BridgeResult::error(kConnectFailed));
    return;
  }
  starting_ = true;
  // The SMS centre gets the country prefix, so its 11 digits become 14 characters. A failure
  // reported inside this call removes the front action, so a must not be used afterwards.
  if (a.kind == Started::Iccid) reader_->readSimICCID("123");
  else reader_->writeSimCardWithNo(a.imsi, "+86" + a.sms);
  starting_ = false;
}

void RuvU53Reader::startNextSimLater() {
  // Once the facade has finished with the answer in hand (it may hand on a
  // read's failure that it held for it, or disconnect the reader).
  if (!sims_.empty()) schedule(0, [this] { startNextSim(); });
}

void RuvU53Reader::answerSim(const bridge::BridgeResult& result) {
  if (simStarted_ == Started::None || sims_.empty()) return;
  simStarted_ = Started::None;
  const SimAction a = std::move(sims_.front());
  // Removed before the answers go out, so a call arriving meanwhile cannot join a finished action.
  sims_.pop_front();
  for (const auto& id : a.callbacks) sendResult(result, id);
  startNextSimLater();
}

void RuvU53Reader::ReadICCIDsuccessBackWithData(const SYDIDReadCardInfo& info, const std::string& code) {
  if (simStarted_ != Started::Iccid) {
    platform::logInfo("RuvU53Reader: an ICCID with no ICCID read waiting for it was dropped");
    return;
  }
  // The empty ICCID is tested first, so even code "0" fails without a number. Code "1" means the
  // card is not blank, and an unknown code counts as a failed read.
  if (info.ICCID.empty() || code == "-1") {
    answerSim(bridge::BridgeResult::error(kIccidFailed));
  } else if (code == "1") {
    answerSim(bridge::BridgeResult::error(kNotBlank));
  } else if (code == "0") {
    answerSim(bridge::BridgeResult::ok(info.ICCID));
  } else {
    answerSim(bridge::BridgeResult::error(kIccidFailed));
  }
  actionAnswered();
}

void RuvU53Reader::writeCardResultBackWithData(const SYDIDReadCardInfo& info, const DCError*) {
  if (simStarted_ != Started::Write) {
    platform::logInfo("RuvU53Reader: a write outcome with no write waiting for it was dropped");
    return;
  }
  // The card write is judged before the message result, and success needs both: a non-zero write
  // result and a message result of 1.
  if (info.writeCardResult == 0) {
    answerSim(bridge::BridgeResult::error(kWriteFailed));
  } else if (info.messageResult == 1) {
    answerSim(bridge::BridgeResult::ok(kWriteDone));
  } else {
    answerSim(bridge::BridgeResult::error(kSmsFailed));
  }
  actionAnswered();
}

void RuvU53Reader::resetReader(const bridge::BridgeCommand&) {
  if (reader_) reader_->RUVDisConnect();
  // The next goRead has to scan again, and SIM actions are refused until a report matches a
  // reader. No answer is sent.
  found_ = false;
}

// Looks through the BLE list, not the reader's own; nothing comes back when no entry has this
// identifier.
std::optional<std::string> RuvU53Reader::findDeviceName(const std::string& uuid) {
  for (const auto& p : BLE::peripheralList()) {
    if (p && p->identifierString() == uuid) return p->name();
  }
  return std::nullopt;
}
