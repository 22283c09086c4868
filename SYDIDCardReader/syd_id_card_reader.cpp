#include "SYDIDCardReader/syd_id_card_reader.h"

#include <algorithm>
#include <mutex>

#include "platform/log.h"

namespace {

std::unique_ptr<SYDIDCardReader>& slot() {
  static std::unique_ptr<SYDIDCardReader> facade;
  return facade;
}

DCError facadeError(int code) { return DCError{code, ""}; }

}  // namespace

SYDIDCardReader& SYDIDCardReader::instance() {
  auto& s = slot();
  if (!s) s.reset(new SYDIDCardReader());
  return *s;
}

void SYDIDCardReader::resetForTesting() { slot().reset(); }

SYDIDCardReader::SYDIDCardReader() {
  dcManager_ = std::make_unique<DCLinkManager>();
  dcProtocol_ = std::make_unique<DCProtocol>();
  dcAdapter_ = std::make_unique<BlueToothDCAdapter>(*dcManager_, *dcProtocol_);
}

SYDIDCardReader::~SYDIDCardReader() {
  cancelTimers();
  dcAdapter_->setDevDelegate(nullptr);
  if (dcManager_->discoverDelegate() == this) dcManager_->setDiscoverDelegate(nullptr);
  dcAdapter_.reset();
}

void SYDIDCardReader::setServerIpAndPortSerVerSndIpAndPortSnd(const std::string& ip, long port,
                                                              const std::string&, long) {
  MySocket& link = MySocket::sharedInstance();
  link.setSocketHost(ip);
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
    if (name.empty() || uuid.empty()) continue;
    if (name != entry.advName || uuid != entry.mac) continue;
    dcManager_->setSelectedDev(dev);
    selectUUID_ = uuid;
    platform::logInfo(platform::stringPrintf("device.state = %ld", static_cast<long>(dev->state())));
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

void SYDIDCardReader::reportFailure(int code) {
  const DCError error = facadeError(code);
  if (auto* d = delegate()) d->failedBackWithError(error);
}

void SYDIDCardReader::cancelTimers() {
  if (readTimeout_ != 0) {
    platform::RunLoop::main().cancelTimer(readTimeout_);
    readTimeout_ = 0;
  }
}

void SYDIDCardReader::armTimeout(platform::Duration d, void (SYDIDCardReader::*fn)()) {
  cancelTimers();
  isReadTimeout_ = false;
  isReadFinish_ = false;
  readTimeout_ = platform::RunLoop::main().addTimer(d, [this, fn] {
    readTimeout_ = 0;
    (this->*fn)();
  });
}

std::uint64_t SYDIDCardReader::beginOperation(Op op) {
  // A SIM operation ends the relay of a read before it: that read's late
  // frames are dropped, never answered as this operation's.
  if (op != Op::Read) dcAdapter_->endRead();
  op_ = op;
  opReported_ = false;
  return ++opId_;
}

// ---- Card read ------------------------------------------------------------------

void SYDIDCardReader::startScaleCard(long seconds) {
  readDeadline_ = platform::clock().now() + std::chrono::seconds(std::max<long>(seconds, 0));
  startRead(std::chrono::seconds(std::max<long>(seconds, 0)));
}

void SYDIDCardReader::startRead(platform::Duration timeout) {
  if (MySocket::sharedInstance().state() == 1) {
    platform::logInfo("连接服务器失败");
    beginOperation(Op::Read);
    isReadFinish_ = true;
    opReported_ = true;
    dcAdapter_->endRead();
    reportFailure(-11);
    return;
  }
  if (isConnTimeout_) return;
  if (!selectedConnected()) {
    platform::logInfo("蓝牙未连接failedback");
    beginOperation(Op::Read);
    isReadFinish_ = true;
    opReported_ = true;
    dcAdapter_->endRead();
    reportFailure(-1);
    return;
  }
  platform::logInfo("蓝牙连接成功");
  beginOperation(Op::Read);
  armTimeout(timeout, &SYDIDCardReader::handleReadTimeout);
  isConnect_ = true;
  isConnTimeout_ = false;
  dcAdapter_->readIdCard();
}

void SYDIDCardReader::restartRead() {
  // A restart gets 15 s, or what is left of the caller's time-out when that
  // is less; with nothing left the read ends with its time-out at once.
  const platform::Duration left = readDeadline_ - platform::clock().now();
  if (left <= platform::Duration::zero()) {
    cancelTimers();
    platform::logInfo("handleReadTimeout");
    isReadTimeout_ = true;
    isReadFinish_ = true;
    opReported_ = true;
    dcAdapter_->endRead();
    reportFailure(-7);
    return;
  }
  startRead(std::min<platform::Duration>(std::chrono::seconds(kRestartTimeout), left));
}

void SYDIDCardReader::handleReadTimeout() {
  if (isReadFinish_) return;
  platform::logInfo("handleReadTimeout");
  isReadTimeout_ = true;
  opReported_ = true;
  dcAdapter_->endRead();
  reportFailure(-7);
}

void SYDIDCardReader::didReadIdCardResult(bool ok, const ReadResult& result) {
  if (ok) {
    platform::logInfo("read succ");
    if (const auto* bitmap = std::get_if<std::vector<std::uint8_t>>(&result)) {
      // The bitmap follows a delivered card on the photo thread, whatever the flags.
      if (auto* d = delegate()) d->successBackWithData(ReadCardData(*bitmap));
      return;
    }
    const auto* dict = std::get_if<records::TextDictionary>(&result);
    if (!dict) return;
    if (op_ != Op::Read || opReported_ || isReadTimeout_) return;
    isReadFinish_ = true;
    opReported_ = true;
    if (auto* d = delegate()) d->successBackWithData(ReadCardData(*dict));
    return;
  }
  if (op_ != Op::Read || opReported_) return;
  if (std::holds_alternative<std::string>(result)) {
    isReadFinish_ = true;
    opReported_ = true;
    reportFailure(-4);
    return;
  }
  if (isReadTimeout_) {
    isReadFinish_ = true;
    opReported_ = true;
    reportFailure(-7);
    return;
  }
  restartRead();
}

// ---- SIM operations ----------------------------------------------------------------

void SYDIDCardReader::handleReadICCIDTimeout() {
  if (isReadFinish_) return;
  platform::logInfo("handleTimeout");
  isReadTimeout_ = true;
  opReported_ = true;
  reportFailure(-20);
}

long SYDIDCardReader::readSimICCID(const std::string&) {
  const std::uint64_t op = beginOperation(Op::Iccid);
  if (!selectedConnected()) {
    platform::logInfo("蓝牙未连接failedback");
    isReadFinish_ = true;
    opReported_ = true;
    reportFailure(-1);
    return 0;
  }
  platform::logInfo("蓝牙连接成功");
  armTimeout(std::chrono::seconds(kIccidTimeout), &SYDIDCardReader::handleReadICCIDTimeout);
  isConnect_ = true;
  isConnTimeout_ = false;
  dcAdapter_->readICCID([this, op](const DCResult& result, const DCError*) {
    if (!live(op)) return;
    cancelTimers();
    SYDIDReadCardInfo info;
    if (const auto* iccid = std::get_if<std::string>(&result)) info.ICCID = *iccid;
    if (info.ICCID.empty()) {
      platform::logInfo("蓝牙未连接failedback");
      isReadFinish_ = true;
      opReported_ = true;
      reportFailure(-1);
      return;
    }
    dcAdapter_->checkSIM([this, op, info](const DCResult& outcome, const DCError*) {
      if (!live(op)) return;
      cancelTimers();
      std::string code = "-1";
      if (const auto* n = std::get_if<long>(&outcome)) {
        if (*n == 0) code = "0";
        else if (*n == 1) code = "1";
      }
      opReported_ = true;
      if (auto* d = delegate()) d->ReadICCIDsuccessBackWithData(info, code);
    });
  });
  return 0;
}

bool SYDIDCardReader::writeSimCardWithNo(const std::string& imsi, const std::string& number) {
  const std::uint64_t op = beginOperation(Op::Write);
  if (!selectedConnected()) {
    platform::logInfo("蓝牙未连接failedback");
    isReadFinish_ = true;
    opReported_ = true;
    reportFailure(-1);
    return false;
  }
  platform::logInfo("蓝牙连接成功");
  armTimeout(std::chrono::seconds(kWriteTimeout), &SYDIDCardReader::handleReadICCIDTimeout);
  isConnect_ = true;
  isConnTimeout_ = false;
  dcAdapter_->writeIMSICallback(imsi, [this, op, number](const DCResult& result, const DCError*) {
    if (!live(op)) return;
    cancelTimers();
    const long* n = std::get_if<long>(&result);
    platform::logInfo(platform::stringPrintf("currentValue: %d", n ? static_cast<int>(*n) : 0));
    SYDIDReadCardInfo info;
    info.writeCardResult = n && *n == 1 ? 1 : 0;
    // The SMS-centre number is written whatever the IMSI outcome.
    dcAdapter_->writeSMSCallback(number, [this, op, info](const DCResult& result2, const DCError* error) mutable {
      if (!live(op)) return;
      cancelTimers();
      const long* m = std::get_if<long>(&result2);
      platform::logInfo(platform::stringPrintf("currentValue: %d", m ? static_cast<int>(*m) : 0));
      info.messageResult = m && *m == 1 ? 1 : 0;
      opReported_ = true;
      if (auto* d = delegate()) d->writeCardResultBackWithData(info, error);
    });
  });
  return false;
}

void SYDIDCardReader::dcLinkManagerDidConnectDeviceError(DCLinkManager&, BlueToothDev&,
                                                         const DCError* error) {
  if (error) return;
  if (auto* d = delegate()) d->blueToothConnectSuccessBack();
}

void SYDIDCardReader::RUVDisConnect() { dcManager_->disConnect(); }
