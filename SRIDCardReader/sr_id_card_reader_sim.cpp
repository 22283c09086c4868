// The SIM half of SRIDCardReader and its further operations: the blank-card
// check and write, the synchronous check, the personalisation script, the
// further card reads and writes, reader information, server settings.
//
// Every SIM operation runs in a turn of one serial queue (SimTurns): one
// operation's SELECT never lands between another's SELECT and UPDATE, and no
// power-off falls inside a write. The asynchronous ones report to the
// delegate from that queue; a call made inside a turn (a delegate closing
// the reader from its callback) runs at once.
#include <cmath>

#include "SRIDCardReader/driver/bt_reader_driver_server.h"
#include "SRIDCardReader/sim_card/device_info_wait.h"
#include "SRIDCardReader/sim_card/sim_card_dialogues.h"
#include "SRIDCardReader/sim_card/sim_operations.h"
#include "SRIDCardReader/sim_card/sim_turns.h"
#include "SRIDCardReader/sr_id_card_reader.h"
#include "SRIDCardReader/codec/sr_rsa.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/run_loop.h"

namespace sr {

namespace {

// The reader command that powers the card off (55 AA 02 00 19 00 19).
constexpr std::uint8_t kPowerOff[] = {0x55, 0xAA, 0x02, 0x00, 0x19, 0x00, 0x19};

}  // namespace

struct SRIDCardReader::SimSide final : SimCardSlot {
  explicit SimSide(SRIDCardReader& facade)
      : f(facade), card(std::make_shared<DriverTransmitter<BTReaderDriver>>(facade.myReader())) {
    std::lock_guard<std::mutex> lk(f.useMu_);
    f.closeInATurn_ = [this] { closeLater(); };
  }
  ~SimSide() override {
    {
      std::lock_guard<std::mutex> lk(f.useMu_);
      f.closeInATurn_ = nullptr;
    }
    // Pending turns use the facade: let them end first.
    if (turns.inTurn()) return;
    if (!platform::isMainThread()) {
      turns.sync([] {});
      return;
    }
    // On the main thread the main loop keeps turning meanwhile: a pending
    // turn's reader replies arrive there.
    auto done = std::make_shared<std::atomic<bool>>(false);
    turns.async([done] {
      done->store(true);
      platform::RunLoop::main().post([] {});
    });
    platform::RunLoop::main().runUntil(platform::kForever, [&] { return done->load(); });
  }

  // ---- SimCardSlot
  bool isReaderConnected() override { return f.myReader().isReaderConnected(); }
  bool connectStatus() override { return f.connectStatus(); }
  // Opening a reader whose session is already open succeeds at once: the
  // driver would wait for a connected report that an open link never sends
  // again (readCardInfo opens whenever connectStatus is NO).
  int openReader() override {
    if (f.myReader().isReaderConnected()) return 0;
    return f.myReader().openReader(f.connectedDevice());
  }
  int cardPoweron() override {
    std::uint8_t atr[64];
    std::int32_t length = 0;
    return f.myReader().cardPoweronLength(std::span<std::uint8_t>(atr), &length);
  }
  void cardPoweroff() override {
    std::uint8_t reply[64];
    std::uint16_t length = 0;
    f.btr().send_cmd_to_readerPara_lenResponseResponse_len(kPowerOff, sizeof kPowerOff,
                                                            std::span<std::uint8_t>(reply), &length);
  }
  std::shared_ptr<CardTransmitter> transmitter() override { return card; }
  void setImsi(const std::string& v) override {
    std::lock_guard<std::mutex> lk(mu);
    imsiValue = v;
  }
  std::string imsi_() {
    std::lock_guard<std::mutex> lk(mu);
    return imsiValue;
  }
  std::string imsi() override { return imsi_(); }
  void renewIdReadCardInfo() override {
    std::lock_guard<std::mutex> lk(mu);
    record = std::make_shared<SRIDReadCardInfo>();
  }
  std::shared_ptr<SRIDReadCardInfo> currentRecord() {
    std::lock_guard<std::mutex> lk(mu);
    return record;
  }

  // Delegate reports, each sent only when the delegate implements it.
  // Made when the operation starts: its report goes to the delegate of that moment.
  RecordReport recordReport(SRDelegateOp op) {
    return [op, &f = f, answer = f.answerToNow()](std::shared_ptr<SRIDReadCardInfo> r, const std::string& code) {
      Answering answering(*answer);
      DelegateCall d(f, answer->delegate);
      if (!d.implements(op)) {
        platform::logDebug("SIM report not implemented by the delegate");
        return;
      }
      const SRResultData data = code.empty() ? SRResultData{} : SRResultData{code};
      switch (op) {
        case SRDelegateOp::ReadICCIDsuccessBackWithData: d->ReadICCIDsuccessBackWithData(*r, data); break;
        case SRDelegateOp::ReadIMSIsuccessBackWithData: d->ReadIMSIsuccessBackWithData(*r, data); break;
        case SRDelegateOp::ReadICCIDIMSIsuccessBackWithData: d->ReadICCIDIMSIsuccessBackWithData(*r, data); break;
        case SRDelegateOp::writeCardResultBackWithData: d->writeCardResultBackWithData(*r, data); break;
        default: break;
      }
    };
  }
  TextReport textReport(SRDelegateOp op) {
    return [op, &f = f, answer = f.answerToNow()](const std::string& text, const std::string& code) {
      Answering answering(*answer);
      DelegateCall d(f, answer->delegate);
      if (!d.implements(op)) {
        platform::logDebug("SIM report not implemented by the delegate");
        return;
      }
      const SRResultData data{code};
      switch (op) {
        case SRDelegateOp::readPhoneNumberSuccessBackWithData: d->readPhoneNumberSuccessBackWithData(text, data); break;
        case SRDelegateOp::readCardMSGNumberSuccessBackWithData:
          d->readCardMSGNumberSuccessBackWithData(text, data);
          break;
        case SRDelegateOp::readMobileCardSNSuccessBackWithData: d->readMobileCardSNSuccessBackWithData(text, data); break;
        case SRDelegateOp::readMobileCardSN_kxSuccessBackWithData:
          d->readMobileCardSN_kxSuccessBackWithData(text, data);
          break;
        case SRDelegateOp::readMobileCardInfoSuccessBackWithData:
          d->readMobileCardInfoSuccessBackWithData(text, data);
          break;
        case SRDelegateOp::writeMobileCardSuccessBackWithData: d->writeMobileCardSuccessBackWithData(text, data); break;
        default: break;
      }
    };
  }
  // Runs fn in a turn of its own on the SIM queue; the reader is in use
  // from now until the turn has run.
  void later(std::function<void()> fn) {
    f.beginUse();
    turns.async([this, fn = std::move(fn)] {
      Used used{f};
      fn();
    });
  }
  // Runs fn in a turn and waits for it (inside a turn: at once, in that turn).
  void turn(const std::function<void()>& fn) {
    if (turns.inTurn()) {
      fn();
      return;
    }
    f.beginUse();
    Used used{f};
    turns.sync(fn);
  }
  // A close that waited for the reader to be free, in a turn of its own. An
  // operation started meanwhile goes first; the close follows it. Connections
  // wait until its link is down and the state report of that has arrived.
  void closeLater() {
    turns.async([this] {
      {
        std::lock_guard<std::mutex> lk(f.useMu_);
        if (f.uses_ > 0) {
          f.closing_ = false;
          f.closePending_ = true;
          return;
        }
      }
      f.myReader().closeReader();
      f.awaitSessionDown(platform::RunLoop::current());
      f.finishClose();
    });
  }
  struct Used {
    SRIDCardReader& f;
    ~Used() { f.endUse(); }
  };

  SRIDCardReader& f;
  std::shared_ptr<CardTransmitter> card;
  SimCardReader simCardReader;
  SimTurns turns{"sr.sim"};
  std::atomic<bool> isProcessing{false};

  std::mutex mu;  // the fields below
  std::string imsiValue;  // the facade's imsi
  std::shared_ptr<SRIDReadCardInfo> record = std::make_shared<SRIDReadCardInfo>();
  SRDeviceInfo deviceInfo;
  platform::ble::PeripheralPtr currentReader;  // openReaderWithCBManager's
  std::optional<std::string> openedEntry;      // openReader's chosen entry
};

SRIDCardReader::SimSide& SRIDCardReader::sim() const {
  std::call_once(simOnce_, [this] { sim_ = std::make_shared<SimSide>(const_cast<SRIDCardReader&>(*this)); });
  return *sim_;
}

// ---------------------------------------------------------------- blank-card check and write

int SRIDCardReader::readSimICCID(const std::string&) {
  auto& s = sim();
  s.later([&s, report = s.recordReport(SRDelegateOp::ReadICCIDsuccessBackWithData)] { readSimICCIDFlow(s, report); });
  return 0;
}

bool SRIDCardReader::writeSimCardWithNo(const std::optional<std::string>& imsi,
                                        const std::optional<std::string>& smsCentre) {
  auto& s = sim();
  s.later([&s, imsi, smsCentre, report = s.recordReport(SRDelegateOp::writeCardResultBackWithData)] {
    writeSimCardFlow(s, s.simCardReader, imsi, smsCentre, report);
  });
  return true;
}

std::shared_ptr<SRIDReadCardInfo> SRIDCardReader::readCardInfo(const std::string& text) {
  auto& s = sim();
  std::shared_ptr<SRIDReadCardInfo> out;
  s.turn([&] {
    auto record = s.currentRecord();
    out = readCardInfoFlow(s, record, text);
    std::lock_guard<std::mutex> lk(s.mu);
    s.record = record;
  });
  return out;
}

std::string SRIDCardReader::insertCardIccidImsiNumber(const std::optional<std::string>& script,
                                                      const std::string& iccid,
                                                      const std::optional<std::string>& imsi,
                                                      const std::optional<std::string>& number) {
  auto& s = sim();
  std::string out;
  s.turn([&] { out = insertCardFlow(s, script, iccid, imsi, number); });
  return out;
}

// ---------------------------------------------------------------- reader open and close, primitives

void SRIDCardReader::closeReader() {
  auto& s = sim();
  {
    std::lock_guard<std::mutex> lk(useMu_);
    if (closing_) return;  // a close is under way
    // The turn this call is made from (a delegate closing the reader from its
    // report) is its own use; any other use keeps the reader open for now.
    const int own = s.turns.inTurn() ? 1 : 0;
    if (uses_ > own) {
      closePending_ = true;
      platform::logInfo("closeReader: another operation uses the reader; it closes once that is over");
      return;
    }
    closing_ = true;  // connections wait for it
  }
  s.turns.sync([this] {
    myReader_->closeReader();
    finishClose();
    platform::clock().sleepFor(std::chrono::seconds(1));
  });
}

void SRIDCardReader::closeSessionWhenFree() {
  auto& s = sim();
  {
    std::lock_guard<std::mutex> lk(useMu_);
    if (closing_) return;  // a close is under way
    if (uses_ > 0) {
      closePending_ = true;
      platform::logInfo("resetReader: the reader is in use; its session closes once that is over");
      return;
    }
    if (readerState_.load() != 2 && !myReader_->isReaderConnected()) return;  // no session open
    closing_ = true;  // connections wait for it
  }
  s.closeLater();
}

void SRIDCardReader::finishClose() {
  {
    std::lock_guard<std::mutex> lk(useMu_);
    closing_ = false;
  }
  afterFree();
}

bool SRIDCardReader::connectStatus() const {
  const auto p = currentDevice();
  return p && p->state() == platform::ble::PeripheralState::Connected;
}

bool SRIDCardReader::openReader(const std::string& name) {
  platform::logInfo("openReader:" + name);
  bool matched = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& entry : deviceList_) {
      if (entry && entry->name() == std::optional<std::string>(name)) {
        matched = true;
        break;
      }
    }
  }
  // No entry of that name: nothing to open (an entry chosen by an earlier
  // call is not reused for another name).
  if (!matched) return false;
  auto& s = sim();
  {
    std::lock_guard<std::mutex> lk(s.mu);
    s.openedEntry = name;
  }
  return btr().openReader(name) == 0;
}

bool SRIDCardReader::openReaderWithCBManager(const platform::ble::PeripheralPtr& peripheral,
                                             const std::shared_ptr<platform::ble::CentralManager>&) {
  platform::logInfo("openReader:" + (peripheral ? peripheral->name().value_or("") : std::string()));
  auto& s = sim();
  {
    std::lock_guard<std::mutex> lk(s.mu);
    s.currentReader = peripheral;
  }
  return myReader_->openReader(peripheral) == 0;
}

bool SRIDCardReader::cardPoweron() { return sim().cardPoweron() == 0; }
void SRIDCardReader::cardPoweroff() { sim().cardPoweroff(); }

std::string SRIDCardReader::transmitAPDU(const std::string& apdu) {
  return transmitApduText(*sim().card, apdu, ApduLogForm::Facade);
}

std::optional<Bytes> SRIDCardReader::hexStringToByte(std::string_view text) { return sr::hexStringToByte(text); }

std::string SRIDCardReader::queryUsimNo() { return sr::queryUsimNo(*sim().card); }

std::string SRIDCardReader::queryImsi(bool second) {
  auto& s = sim();
  const ImsiQuery q = sr::queryImsi(*s.card, second);
  if (q.imsi) s.setImsi(*q.imsi);
  return q.code;
}

std::string SRIDCardReader::execOneOrderSimCardNo(const std::string& apdu, const std::string&) {
  return sr::execOneOrderSimCardNo(*sim().card, apdu);
}

// ---------------------------------------------------------------- further reads and writes

int SRIDCardReader::readSimICCIDIMSI() {
  auto& s = sim();
  s.later([&s, report = s.recordReport(SRDelegateOp::ReadICCIDIMSIsuccessBackWithData)] { readSimICCIDIMSIFlow(s, report); });
  return 0;
}

int SRIDCardReader::readIMSI() {
  auto& s = sim();
  s.later([&s, report = s.recordReport(SRDelegateOp::ReadIMSIsuccessBackWithData)] { readIMSIFlow(s, report); });
  return 0;
}

int SRIDCardReader::readMobileCardSN() {
  auto& s = sim();
  s.later([&s, report = s.textReport(SRDelegateOp::readMobileCardSNSuccessBackWithData)] { readMobileCardSNFlow(s, report); });
  return 0;
}

int SRIDCardReader::readMobileCardSN_kx() {
  auto& s = sim();
  s.later([&s, report = s.textReport(SRDelegateOp::readMobileCardSN_kxSuccessBackWithData)] { readMobileCardSNKxFlow(s, report); });
  return 0;
}

int SRIDCardReader::readMobileCardInfo() {
  auto& s = sim();
  s.later([&s, report = s.textReport(SRDelegateOp::readMobileCardInfoSuccessBackWithData)] { readMobileCardInfoFlow(s, report); });
  return 0;
}

int SRIDCardReader::writeMobileCard(const std::string& userData) {
  auto& s = sim();
  s.later([&s, userData, report = s.textReport(SRDelegateOp::writeMobileCardSuccessBackWithData)] {
    writeMobileCardFlow(s, userData, report);
  });
  return 0;
}

int SRIDCardReader::readCardMSGNumber() {
  auto& s = sim();
  s.later([&s, report = s.textReport(SRDelegateOp::readCardMSGNumberSuccessBackWithData)] { readCardMSGNumberFlow(s, report); });
  return 0;
}

int SRIDCardReader::readPhoneNumber() {
  auto& s = sim();
  s.later([&s, report = s.textReport(SRDelegateOp::readPhoneNumberSuccessBackWithData)] { readPhoneNumberFlow(s, report); });
  return 0;
}

int SRIDCardReader::writeIMSI(const std::optional<std::string>& imsi) {
  auto& s = sim();
  int out = 0;
  s.turn([&] { out = writeIMSIFlow(s, s.simCardReader, imsi); });
  return out;
}

int SRIDCardReader::writeMSGNumberNumber(const std::optional<std::string>& number, std::uint8_t) {
  auto& s = sim();
  int out = 0;
  s.turn([&] { out = writeMSGNumberFlow(s, s.simCardReader, number); });
  return out;
}

// ---------------------------------------------------------------- reader information and settings

float SRIDCardReader::getVoltage() {
  const float v = myReader_->getVoltage();
  return voltageResult(myReader_->isReaderConnected(), static_cast<double>(v));
}

SRDeviceInfo SRIDCardReader::getDeviceInfo() {
  auto& s = sim();
  SRDeviceInfo info = getDeviceInfoFlow([this] { myReader_->openReader(connectedDevice()); },
                                        [this] { return myReader_->getSn(); }, s.isProcessing);
  std::lock_guard<std::mutex> lk(s.mu);
  s.deviceInfo = info;
  return info;
}

bool SRIDCardReader::isProcessing() const { return sim().isProcessing.load(); }

std::string SRIDCardReader::getSDKVersion() const { return sdkVersionText(); }

void SRIDCardReader::setServerIPAndPort(const std::string& host, std::int32_t port) { setServer(host, port); }

void SRIDCardReader::setServerIpAndPortSerVerSndIpAndPortSnd(const std::string& host, std::int32_t port,
                                                             const std::string& sndHost, std::int32_t sndPort) {
  setServer(host, port);
  setSndServer(sndHost, sndPort);
}

std::int32_t SRIDCardReader::refreshServerList() { return server_->getSamService(); }

bool SRIDCardReader::setBusinessData(const std::string& json) { return myReader_->setBusinessData(json); }

void SRIDCardReader::setAppSecretKey(const std::string&) {}

std::shared_ptr<SRIDReadCardInfo> SRIDCardReader::idReadCardInfo() const { return sim().currentRecord(); }

std::string SRIDCardReader::imsi() const { return sim().imsi_(); }

// ---------------------------------------------------------------- RSA routines

Bytes SRIDCardReader::PKCSSignBytesSHA256withRSAPlainData(std::span<const std::uint8_t> data,
                                                         const std::shared_ptr<EVP_PKEY>& privateKey) {
  return PKCSSignBytesSHA256withRSA(data, privateKey);
}

std::shared_ptr<EVP_PKEY> SRIDCardReader::keyStringToSecKeyRef(std::string_view base64Certificate) {
  return sr::keyStringToSecKeyRef(base64Certificate);
}

Bytes SRIDCardReader::encryptInfo(std::string_view text) { return sr::encryptInfo(text); }

}  // namespace sr
