#include "plugins/ruv_u53_reader.h"

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "plugins/ruv_sim_input.h"
#include "plugins/vel_ble.h"
#include "records/text.h"

namespace {
// Declared, so the settings file's keys are known at start-up.
const platform::SettingDeclaration kHostDeclared{RuvU53Reader::kHostSetting, RuvU53Reader::kHostDefault};
const platform::SettingDeclaration kPortDeclared{RuvU53Reader::kPortSetting, RuvU53Reader::kPortDefault};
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
constexpr const char* kSmsFailed = "写卡失败!";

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
  if (reader_ && reader_->delegate() == this) reader_->setDelegate(nullptr);
}

platform::TimerId RuvU53Reader::schedule(double seconds, std::function<void()> fn) {
  std::weak_ptr<bool> alive = alive_;
  return platform::RunLoop::main().addTimer(platform::secondsF(seconds), [alive, fn = std::move(fn)] {
    auto a = alive.lock();
    if (a && *a) fn();
  });
}

void RuvU53Reader::cancel(platform::TimerId& slot) {
  if (slot) platform::RunLoop::main().cancelTimer(slot);
  slot = 0;
}

RUVMyPeripheral RuvU53Reader::entry() const { return RUVMyPeripheral{deviceName_, deviceUUID_.value_or("")}; }

// ---- initReader and the scan ----

void RuvU53Reader::initReader(const bridge::BridgeCommand& command) {
  doInitReader();
  sendResult(bridge::BridgeResult::ok(kInitAnswer), command.callbackId());
}

void RuvU53Reader::doInitReader() {
  curStep_ = "initReader";
  reader_ = &SYDIDCardReader::instance();
  auto& s = platform::settings();
  std::string host = kHostDefault;
  long port = kPortDefault;
  const auto h = s.get(kHostSetting);
  if (h.is_string()) host = h.get<std::string>();
  else platform::logWarn(std::string("setting ") + kHostSetting + " is not a text; using the default");
  const auto p = s.get(kPortSetting);
  if (p.is_number_integer() && p.get<std::int64_t>() > 0 && p.get<std::int64_t>() <= 0xFFFF) {
    port = static_cast<long>(p.get<std::int64_t>());
  } else {
    platform::logWarn(std::string("setting ") + kPortSetting + " is not a port number; using 23800");
  }
  reader_->setServerIpAndPortSerVerSndIpAndPortSnd(host, port, host, port);
  reader_->setDelegate(this);
  schedule(kSecondScanStep, [this] { scanReader(); });
  scanReader();
}

void RuvU53Reader::scanReader() {
  cancel(scanTimer_);
  scanTimer_ = schedule(kScanTimeout, [this] { scanTimeout(); });
  if (reader_) reader_->refreshDeviceList();
}

void RuvU53Reader::scanTimeout() {
  scanTimer_ = 0;
  if (reader_) reader_->RUVDisConnect();
  sendResult(bridge::BridgeResult::ok(kScanTimeoutText), callbackIdReadId_);
}

// ---- goRead ----

void RuvU53Reader::goRead(const bridge::BridgeCommand& command) {
  curStep_ = "goRead";
  callbackIdReadId_ = command.callbackId();
  deviceUUID_ = command.stringArgument(0);
  if (!found_) {
    doInitReader();
  } else {
    doRead();
  }
}

void RuvU53Reader::didUpdatePeripheralList(const std::vector<RUVMyPeripheralPtr>& list) {
  if (curStep_ == "successBack" || curStep_ == "failedBack") return;
  if (!deviceUUID_) return;
  for (const auto& e : list) {
    if (!e || e->mac != *deviceUUID_) continue;
    if (isWaitingRead_) break;
    deviceName_ = e->advName;
    foundDeviceUUID_ = e->mac;
    found_ = true;
    schedule(kReadStep, [this] { doRead(); });
    isWaitingRead_ = true;
  }
}

void RuvU53Reader::doRead() {
  isWaitingRead_ = false;
  if (!reader_ || !reader_->setLisentPeripheral(entry())) {
    // The second scan step empties the facade's lists; a reader matched
    // before it is listed again by the next report, which starts a new
    // read step. Answering now would fail a read whose reader is there.
    if (reader_ && scanTimer_ != 0 && !listed()) {
      platform::logInfo("RuvU53Reader: the reader is not listed since the last scan step; waiting for it");
      return;
    }
    cancel(scanTimer_);
    sendResult(bridge::BridgeResult::ok(kListenFailed), callbackIdReadId_);
    return;
  }
  cancel(scanTimer_);
  schedule(kReadStart, [this] { doConnectToDev(); });
}

bool RuvU53Reader::listed() const {
  for (const auto& e : reader_->peripheralArray()) {
    if (e && e->mac == deviceUUID_.value_or("") && e->advName == deviceName_) return true;
  }
  return false;
}

void RuvU53Reader::doConnectToDev() {
  readIDtimeInterval_ = nowMilliseconds();
  readRunning_ = true;
  if (reader_) reader_->startScaleCard(kReadTimeout);
}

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
  curStep_ = "successBack";
  platform::logInfo(platform::stringPrintf("RuvU53Reader read took %lld ms",
                                           static_cast<long long>(nowMilliseconds() - readIDtimeInterval_)));
  readRunning_ = false;
  sendResult(bridge::BridgeResult::ok(idRecordString(*dict)), callbackIdReadId_);
  actionAnswered();
}

void RuvU53Reader::failedBackWithError(const DCError& error) {
  curStep_ = "failedBack";
  const Started sim = simStarted_;
  simStarted_ = Started::None;
  switch (sim) {
    case Started::Iccid:
      sendResult(bridge::BridgeResult::error(starting_ ? kConnectFailed : kIccidFailed), callbackIdReadIccid_);
      break;
    case Started::Write:
      sendResult(bridge::BridgeResult::error(starting_ ? kConnectFailed : kWriteFailed), callbackIdWriteCard_);
      break;
    default:
      readRunning_ = false;
      sendResult(bridge::BridgeResult::ok(platform::stringPrintf("读卡失败[%ld]", static_cast<long>(error.code))),
                 callbackIdReadId_);
      break;
  }
  disconnectAfterFailure();
}

void RuvU53Reader::disconnectAfterFailure() {
  if (readRunning_ || simStarted_ != Started::None || simScheduled_) {
    platform::logInfo("RuvU53Reader: the disconnect after a failure waits for the other action");
    disconnectHeld_ = true;
    return;
  }
  disconnectHeld_ = false;
  if (reader_) reader_->RUVDisConnect();
}

void RuvU53Reader::actionAnswered() {
  if (disconnectHeld_) disconnectAfterFailure();
}

// ---- getIccid ----

void RuvU53Reader::getIccid(const bridge::BridgeCommand& command) {
  callbackIdReadIccid_ = command.callbackId();
  deviceUUID_ = command.stringArgument(0);
  if (!found_) {
    sendResult(bridge::BridgeResult::error(kNoDevice), callbackIdReadIccid_);
    return;
  }
  if (!reader_ || !reader_->setLisentPeripheral(entry())) {
    sendResult(bridge::BridgeResult::error(kConnectFailed), callbackIdReadIccid_);
    return;
  }
  simScheduled_ = true;
  schedule(kIccidStep, [this] { getIccidInBG(); });
}

void RuvU53Reader::getIccidInBG() {
  simScheduled_ = false;
  simStarted_ = Started::Iccid;
  starting_ = true;
  if (reader_) reader_->readSimICCID("123");
  starting_ = false;
}

void RuvU53Reader::ReadICCIDsuccessBackWithData(const SYDIDReadCardInfo& info, const std::string& code) {
  simStarted_ = Started::None;
  if (info.ICCID.empty() || code == "-1") {
    sendResult(bridge::BridgeResult::error(kIccidFailed), callbackIdReadIccid_);
  } else if (code == "1") {
    sendResult(bridge::BridgeResult::error(kNotBlank), callbackIdReadIccid_);
  } else if (code == "0") {
    sendResult(bridge::BridgeResult::ok(info.ICCID), callbackIdReadIccid_);
  } else {
    sendResult(bridge::BridgeResult::error(kIccidFailed), callbackIdReadIccid_);
  }
  actionAnswered();
}

// ---- writeCard ----

void RuvU53Reader::writeCard(const bridge::BridgeCommand& command) {
  callbackIdWriteCard_ = command.callbackId();
  deviceUUID_ = command.stringArgument(0);
  if (!found_) {
    sendResult(bridge::BridgeResult::error(kDeviceNotFound), callbackIdWriteCard_);
    return;
  }
  // The page's IMSI and SMS-centre number reach the card only as 15 and 11
  // ASCII digits: nothing else is ever sent.
  const auto imsi = ruv::simArgumentText(command.argument(3));
  const auto sms = ruv::simArgumentText(command.argument(4));
  if (!imsi || !ruv::isImsi(*imsi) || !sms || !ruv::isSmsCentre(*sms)) {
    platform::logInfo("RuvU53Reader writeCard: IMSI or SMS-centre number refused");
    sendResult(bridge::BridgeResult::error(kWriteFailed), callbackIdWriteCard_);
    return;
  }
  if (!reader_ || !reader_->setLisentPeripheral(entry())) {
    sendResult(bridge::BridgeResult::error(kConnectFailed), callbackIdWriteCard_);
    return;
  }
  pendingImsi_ = *imsi;
  pendingSms_ = *sms;
  simScheduled_ = true;
  schedule(kWriteStep, [this] { writeCardInBG(); });
}

void RuvU53Reader::writeCardInBG() {
  simScheduled_ = false;
  simStarted_ = Started::Write;
  starting_ = true;
  if (reader_) reader_->writeSimCardWithNo(pendingImsi_, "+86" + pendingSms_);
  starting_ = false;
}

void RuvU53Reader::writeCardResultBackWithData(const SYDIDReadCardInfo& info, const DCError*) {
  simStarted_ = Started::None;
  if (info.writeCardResult == 0) {
    sendResult(bridge::BridgeResult::error(kWriteFailed), callbackIdWriteCard_);
  } else if (info.messageResult == 1) {
    sendResult(bridge::BridgeResult::ok(kWriteDone), callbackIdWriteCard_);
  } else {
    sendResult(bridge::BridgeResult::error(kSmsFailed), callbackIdWriteCard_);
  }
  actionAnswered();
}

void RuvU53Reader::resetReader(const bridge::BridgeCommand&) {
  if (reader_) reader_->RUVDisConnect();
  found_ = false;
}

std::optional<std::string> RuvU53Reader::findDeviceName(const std::string& uuid) {
  for (const auto& p : BLE::peripheralList()) {
    if (p && p->identifierString() == uuid) return p->name();
  }
  return std::nullopt;
}
