/*
 * Runs one reader session between a delegate and the btreader command protocol. An open call hands
 * the peripheral to btreader, and the link's progress comes back as reports that set lastState_,
 * clear isConnecting_ and reach the delegate. A report of state 2 first runs the reader-type probe
 * on stateQueue_, and the flag it leaves decides whether the description queries use the telecom
 * requests or the SR ones. Fields under fieldsMu_ are copied out before a reader command or
 * delegate call, so the mutex is not held while other code runs.
 */
#include "SRIDCardReader/driver/bt_reader_driver.h"

#include <cmath>
#include <cstring>
#include <exception>

#include "SRIDCardReader/protocol/reader_commands.h"
#include "platform/log.h"
#include "platform/run_loop.h"

namespace sr {

namespace {

// Guards the process-wide hook below. The constructor copies the hook under this lock and runs the
// copy without it.
std::mutex gHookMu;
BTReaderDriver::ServerListRefresh gServerListRefresh;

std::string peripheralName(const platform::ble::PeripheralPtr& p) {
  if (!p) return "";
  return p->name().value_or("");
}

// Code points of UTF-8 text, one string each; none for text that is not UTF-8.
std::optional<std::vector<std::string>> utf8Chars(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the sequence: 0x41 is below 0x80 and stands alone, 0xE4 >>
    // 4 is 0xE and takes 3 bytes. A continuation byte (0x80 to 0xBF) in lead position matches no
    // case, gives 0 and rejects the whole text.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // Must come before the loop below, which reads text[i + k] without a bounds check of its own.
    // A sequence cut off by the end of the text is rejected here.
    if (n == 0 || i + n > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return std::nullopt;
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

// Leading hexadecimal digits read as a number (0 when there are none).
unsigned hexValue(const std::string& text) {
  unsigned v = 0;
  for (char ch : text) {
    int d;
    if (ch >= '0' && ch <= '9') d = ch - '0';
    else if (ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
    else break;
    // "1A" gives 1 * 16 + 10 = 26. "2G" stops at the G and gives 2.
    v = v * 16 + static_cast<unsigned>(d);
  }
  return v;
}

}  // namespace

// Affects only drivers created afterwards, since the hook is read once, in the constructor.
void BTReaderDriver::setServerListRefresh(ServerListRefresh hook) {
  std::lock_guard<std::mutex> lk(gHookMu);
  gServerListRefresh = std::move(hook);
}

BTReaderDriver::BTReaderDriver(const std::string& server, std::int32_t port,
                               const std::optional<std::string>& account,
                               const std::string& password, const std::optional<Bytes>& key,
                               ReaderTransport& transport, Logging::Options logOptions)
    : myReader_(std::make_unique<btreader>(transport)),
      deviceInfo_(SRDeviceInfo::driverDefaults()),
      stateQueue_(platform::makeSerialQueue("sr.readerState")) {
  myReader_->setDelegate(this);
  // Without an account the server address, port and password are all dropped. managerIP_ then
  // stays unset, which also keeps the hook below from running.
  if (account) {
    managerAccount_ = *account;
    managerPassword_ = password;
    managerIP_ = server;
    managerPort_.store(port);
  }
  log_ = std::make_unique<Logging>(std::move(logOptions));
  if (managerIP_ && samServiceIP_.empty()) {
    ServerListRefresh hook;
    {
      std::lock_guard<std::mutex> lk(gHookMu);
      hook = gServerListRefresh;
    }
    if (hook) platform::detachThread("sr.checkSamService", [this, hook] { hook(*this); });
  }
  // A key under 16 bytes is ignored as a whole and myKey_ stays unset. A 20-byte key is kept
  // complete in myKey_, while encryptKey_ takes its first 16 bytes.
  if (key && key->size() >= 16) {
    myKey_ = key;
    std::memcpy(encryptKey_.data(), key->data(), 16);
  }
  IdcardMsg::instance(deviceInfo_);
}

BTReaderDriver::~BTReaderDriver() {
  // Unhook before draining: a report queued after the drain would run on a destroyed object,
  // because the queued blocks capture this.
  myReader_->setDelegate(nullptr);
  stateQueue_->sync([] {});  // state reports still queued run before the fields go
}

void BTReaderDriver::sendState(std::int32_t state) {
  // The pointer is loaded once, so the null test and the call see the same delegate even if
  // setDelegate runs in between.
  if (auto* d = delegate_.load()) d->readerState(state);
}

// --- connection ----------------------------------------------------------------

int BTReaderDriver::openReaderWithManager(const platform::ble::PeripheralPtr& peripheral,
                                          const std::shared_ptr<platform::ble::CentralManager>& manager) {
  // Does not wait for the link: 1 means only that btreader took the request, and the outcome
  // follows as a state report. The peripheral is stored first because closeReader passes it to
  // disconnectBt.
  try {
    const std::string name = peripheralName(peripheral);
    {
      std::lock_guard<std::mutex> lk(fieldsMu_);
      currentReader_ = peripheral;
    }
    platform::logInfo("openReaderName:" + name);
    // rfind with position 0 can match only at the start, so this is a prefix test: "KT01" passes,
    // "SKT" does not.
    myReader_->setVorir(name.rfind("KT", 0) == 0);
    if (myReader_->connectBtUsingCBManager(peripheral, manager)) {
      {
        std::lock_guard<std::mutex> lk(fieldsMu_);
        openedName_ = name;
        device_sn_ = name;
      }
      // Records that the request was taken. State reports do not write this flag; closeReader
      // clears it.
      isReaderConnected_.store(true);
      return 1;
    }
    isReaderConnected_.store(false);
    sendState(0);
    return 0;
  } catch (const std::exception& e) {
    platform::logError(std::string("openReader: ") + e.what());
    return 0;
  }
}

// Blocks the caller until a report arrives or the wait runs out. Reports may come from another
// thread or through this thread's run loop, so they signal through the atomics isConnecting_ and
// lastState_.
int BTReaderDriver::openReader(const platform::ble::PeripheralPtr& peripheral) {
  try {
    // Both flags are reset before the connect call. A report can arrive while that call is still
    // running, and a later reset would wipe it out.
    isConnecting_.store(true);
    lastState_.store(-1);
    const std::string name = peripheralName(peripheral);
    platform::logInfo("openReaderName:" + name);
    sendState(3);
    const bool taken = myReader_->connectBtUsingCBManager(peripheral, nullptr);
    if (taken) {
      {
        std::lock_guard<std::mutex> lk(fieldsMu_);
        openedName_ = name;
        device_sn_ = name;
      }
      isReaderConnected_.store(true);
    } else {
      // With the request refused no report is awaited: clearing the flag skips the loop below and
      // the result is -1 at once.
      isConnecting_.store(false);
      isReaderConnected_.store(false);
    }
    // At most 50 turns of 0.2 s, about 10 s in all. Running the loop lets callbacks scheduled on
    // this thread be handled during the wait; sleeping alone would hold them back. A report with
    // any state ends the wait.
    for (int i = 0; i < 50 && isConnecting_.load(); ++i) {
      platform::RunLoop::current().runFor(platform::secondsF(0.1));
      platform::clock().sleepFor(platform::secondsF(0.1));
    }
    // Only a connected report counts; a lost link ends the wait unsuccessfully.
    const bool connected = taken && !isConnecting_.load() && lastState_.load() == 2;
    platform::logInfo(platform::stringPrintf("connetResult:%d", connected ? 1 : 0));
    return connected ? 0 : -1;
  } catch (const std::exception& e) {
    platform::logError(std::string("openReader: ") + e.what());
    return -1;
  }
}

void BTReaderDriver::closeReader() {
  try {
    platform::ble::PeripheralPtr reader;
    std::shared_ptr<ServerSocket> sam;
    {
      // Both handles are copied so the disconnect calls run without fieldsMu_. The mutex is not
      // recursive, so a callback that reads a field would otherwise deadlock. The shared pointer
      // also keeps the socket alive if setSocket replaces it meanwhile.
      std::lock_guard<std::mutex> lk(fieldsMu_);
      reader = currentReader_;
      sam = socket_;
    }
    if (sam) sam->disConnect();
    myReader_->disconnectBt(reader);
  } catch (const std::exception&) {
  }
  // Placed after the try block so that the UUID, the flag and the delegate are updated even when a
  // disconnect call throws.
  setCurrentUUID("");
  isReaderConnected_.store(false);
  sendState(0);
}

void BTReaderDriver::startScanReader() {
  platform::logInfo("StartScanDevices");
  {
    std::lock_guard<std::mutex> lk(fieldsMu_);
    deviceList_.clear();
  }
  // exchange lets only the first call start a scan. Until stopScanReader resets the flag, further
  // calls just empty the list.
  if (!isScanning_.exchange(true)) myReader_->startScan();
}

// --- reports ----------------------------------------------------------------------

void BTReaderDriver::onReaderStateChangeState(const std::string& readerName, std::int32_t state) {
  // The state is stored before the flag is cleared. openReader leaves its loop on the flag and
  // then reads the state, so the reverse order could show it the old -1.
  lastState_.store(state);
  isConnecting_.store(false);
  platform::logInfo(platform::stringPrintf("reader:%s state:%d", readerName.c_str(), state));
  // The probe sends a reader command, so it runs on the queue and not inside the report. It
  // finishes before state 2 is forwarded, so a delegate that then asks for the factory or version
  // finds the reader type settled.
  stateQueue_->async([this, state] {
    if (state == 2) isTelecomReader();
    sendState(state);
  });
}

void BTReaderDriver::didUpdatePeripheralList(const ReaderPathList& list) { didGetDeviceList(list); }

void BTReaderDriver::didGetDeviceList(const ReaderPathList& list) {
  {
    std::lock_guard<std::mutex> lk(fieldsMu_);
    deviceList_ = list;
  }
  // Called after the lock is released, so the delegate may use the driver's getters from here.
  if (auto* d = delegate_.load()) d->didGetDeviceList(list);
}

void BTReaderDriver::idName(const std::string& text) {
  if (auto* d = delegate_.load()) d->idInfo(text);
}

void BTReaderDriver::idImage(const Bytes& image) {
  if (auto* d = delegate_.load()) d->idPhoto(image);
}

// Unlike onReaderStateChangeState, this reports on the calling thread and runs no probe.
void BTReaderDriver::didConnected() {
  lastState_.store(2);
  isConnecting_.store(false);
  sendState(2);
}

void BTReaderDriver::disConnected() {
  lastState_.store(0);
  isConnecting_.store(false);
  sendState(0);
}

// --- probe and queries --------------------------------------------------------------

void BTReaderDriver::isTelecomReader() {
  // In SR mode no command is sent, and info_ and readerName_ keep their values.
  if (isSRReader_.load()) {
    isTelecomReader_.store(false);
    return;
  }
  {
    std::lock_guard<std::mutex> lk(fieldsMu_);
    info_ = DevInfo{};
  }
  const Bytes req = typeRequest(0x01);
  std::vector<std::uint8_t> reply(3000);
  std::uint16_t len = 0;
  myReader_->send_cmd_to_readerPara_lenResponseResponse_len(req.data(), req.size(), reply, &len);
  std::optional<std::string> name;
  // The name is bytes 4 to 7 of the reply. A length of 6 gives two characters; 4 or less leaves
  // the name unset, yet any nonzero length still marks a telecom reader.
  if (len > 4) name = std::string(reply.begin() + 4, reply.begin() + std::min<std::size_t>(8, len));
  {
    std::lock_guard<std::mutex> lk(fieldsMu_);
    readerName_ = name;
  }
  if (len != 0) {
    platform::logInfo("mfrs：" + name.value_or(""));
    isTelecomReader_.store(true);
  } else {
    isTelecomReader_.store(false);
  }
}

// Skips the 4 leading bytes of the reply and returns at most count bytes after them. With count 7
// and a 9-byte reply the end is min(11, 9), giving 5 bytes. If the cut splits a multi-byte
// character, the UTF-8 check fails and the result is empty.
std::string BTReaderDriver::telecomText(std::uint8_t type, std::size_t count) {
  const Bytes req = typeRequest(type);
  std::vector<std::uint8_t> reply(3000);
  std::uint16_t len = 0;
  myReader_->send_cmd_to_readerPara_lenResponseResponse_len(req.data(), req.size(), reply, &len);
  if (len <= 4) return "";
  const std::string text(reply.begin() + 4, reply.begin() + std::min<std::size_t>(4 + count, len));
  return utf8Chars(text) ? text : "";
}

// Failure is reported as text, the same placeholder that device_sn_ starts with, so callers that
// slice the serial get characters of the placeholder.
std::string BTReaderDriver::serialText() {
  std::uint8_t data[btreader::kSmallReply] = {};
  std::int32_t len = 0;
  if (myReader_->getSerialNumLength(data, &len) != 0 || len <= 0) return "FFFFFFFFFF";
  const std::string text(data, data + len);
  if (!utf8Chars(text)) return "FFFFFFFFFF";
  return text;
}

std::string BTReaderDriver::getFactory() {
  if (isTelecomReader_.load()) return telecomText(0x01, 4);
  return "SR";
}

std::string BTReaderDriver::getVer() {
  if (isTelecomReader_.load()) return telecomText(0x02, 7);
  // The extra zero byte lies outside the span given to btreader, so the text built below ends
  // inside the array even when the reply fills the span.
  std::uint8_t data[btreader::kSmallReply + 1] = {};
  std::int32_t len = 0;
  if (myReader_->getVersionLength(std::span<std::uint8_t>(data, btreader::kSmallReply), &len) != 0)
    return "";
  const std::string text(reinterpret_cast<const char*>(data));
  return utf8Chars(text) ? text : "";
}

// For an SR reader the model is the first character of the serial number.
std::string BTReaderDriver::getModel() {
  if (isTelecomReader_.load()) return telecomText(0x03, 6);
  const auto chars = utf8Chars(serialText());
  return chars && !chars->empty() ? chars->front() : "";
}

std::string BTReaderDriver::getSn() {
  if (isTelecomReader_.load()) return telecomText(0x04, 24);
  return serialText();
}

// An SR serial carries the date in hexadecimal: characters 1 to 3 are the year, character 4 the
// month. "A7E8C" gives 0x7E8 = 2024 and 0xC = 12, so "202412". The month is not padded: a 3 gives
// "20243".
std::string BTReaderDriver::getProductDate() {
  if (isTelecomReader_.load()) return telecomText(0x05, 8);
  const auto chars = utf8Chars(serialText());
  if (!chars || chars->size() < 5) return "";
  const unsigned year = hexValue((*chars)[1] + (*chars)[2] + (*chars)[3]);
  const unsigned month = hexValue((*chars)[4]);
  return platform::stringPrintf("%u%u", year, month);
}

float BTReaderDriver::getVoltage() {
  const Bytes req = srCommand(cmd::kVoltage);
  std::uint8_t reply[btreader::kSmallReply];
  std::uint16_t len = 0;
  if (myReader_->send_cmd_to_readerPara_lenResponseResponse_len(req.data(), req.size(), reply, &len) != 0 ||
      len < 10)
    return -1;
  float v;
  std::uint8_t le[4] = {reply[6], reply[7], reply[8], reply[9]};
  // Built byte by byte, so the result does not depend on the host's byte order: 9A 99 81 40
  // becomes 0x4081999A, which is 4.05. The last byte is widened before the shift because a
  // promoted int would reach its sign bit.
  std::uint32_t bits = le[0] | le[1] << 8 | le[2] << 16 | static_cast<std::uint32_t>(le[3]) << 24;
  std::memcpy(&v, &bits, 4);
  if (std::isnan(v)) return -1;
  // Maps 3.4 to 0 and 4.7 to 1, so 4.05 gives 0.5. The result is not clamped: 3.0 gives about
  // -0.31.
  return static_cast<float>((static_cast<double>(v) - 3.4) / (4.7 - 3.4));
}

// --- pass-through --------------------------------------------------------------------

int BTReaderDriver::getSerialNumLength(std::span<std::uint8_t> data, std::int32_t* length) {
  return myReader_->getSerialNumLength(data, length);
}
int BTReaderDriver::cardPoweronLength(std::span<std::uint8_t> data, std::int32_t* length) {
  return myReader_->cardPoweronLength(data, length);
}
int BTReaderDriver::cardTransmitApdulenResponseReslen(const std::uint8_t* apdu, std::int32_t apdulen,
                                                      std::span<std::uint8_t> response,
                                                      std::int32_t* reslen) {
  return myReader_->cardTransmitApdulenResponseReslen(apdu, apdulen, response, reslen);
}
int BTReaderDriver::getVersionLength(std::span<std::uint8_t> data, std::int32_t* length) {
  return myReader_->getVersionLength(data, length);
}

// --- small operations --------------------------------------------------------------------

bool BTReaderDriver::setBusinessData(const std::string& json) {
  // The false argument makes a syntax error return a discarded value instead of throwing. Arrays
  // and plain values such as "[1]" are refused too, and a refusal leaves the former data in place.
  const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return false;
  std::lock_guard<std::mutex> lk(fieldsMu_);
  businessData_ = parsed;
  return true;
}

std::int32_t BTReaderDriver::getRandomNumberTo(std::int32_t from, std::int32_t to) {
  return btreader::getRandomNumberTo(from, to);
}

// --- fields --------------------------------------------------------------------------------

#define SR_TEXT_GETTER(type, name, field) \
  type BTReaderDriver::name() const {     \
    std::lock_guard<std::mutex> lk(fieldsMu_); \
    return field;                         \
  }
// These return by value because a reference would be read after the lock is gone. Two getter calls
// are two separate snapshots.
SR_TEXT_GETTER(std::string, device_sn, device_sn_)
SR_TEXT_GETTER(std::string, openedName, openedName_)
SR_TEXT_GETTER(std::string, currentUUID, currentUUID_)
SR_TEXT_GETTER(std::optional<std::string>, managerIP, managerIP_)
SR_TEXT_GETTER(std::string, managerAccount, managerAccount_)
SR_TEXT_GETTER(std::string, managerPassword, managerPassword_)
SR_TEXT_GETTER(std::string, samServiceIP, samServiceIP_)
SR_TEXT_GETTER(nlohmann::json, businessData, businessData_)
SR_TEXT_GETTER(std::optional<std::string>, readerName, readerName_)
SR_TEXT_GETTER(DevInfo, info, info_)
SR_TEXT_GETTER(BTReaderDriver::ReaderDescription, readerDescription, description_)
SR_TEXT_GETTER(std::string, signature, signature_)
SR_TEXT_GETTER(BTReaderDriver::LoginExtras, loginExtras, loginExtras_)
#undef SR_TEXT_GETTER

std::shared_ptr<ServerSocket> BTReaderDriver::socket() const {
  std::lock_guard<std::mutex> lk(fieldsMu_);
  return socket_;
}
// Does not disconnect the socket it replaces, which lives on while another holder has it.
void BTReaderDriver::setSocket(std::shared_ptr<ServerSocket> s) {
  std::lock_guard<std::mutex> lk(fieldsMu_);
  socket_ = std::move(s);
}
void BTReaderDriver::setCurrentUUID(std::string v) {
  std::lock_guard<std::mutex> lk(fieldsMu_);
  currentUUID_ = std::move(v);
}
void BTReaderDriver::setSamServiceIP(std::string v) {
  std::lock_guard<std::mutex> lk(fieldsMu_);
  samServiceIP_ = std::move(v);
}
void BTReaderDriver::setReaderDescription(ReaderDescription d) {
  std::lock_guard<std::mutex> lk(fieldsMu_);
  description_ = std::move(d);
}
void BTReaderDriver::setSignature(std::string s) {
  std::lock_guard<std::mutex> lk(fieldsMu_);
  signature_ = std::move(s);
}
void BTReaderDriver::setLoginExtras(LoginExtras e) {
  std::lock_guard<std::mutex> lk(fieldsMu_);
  loginExtras_ = std::move(e);
}
void BTReaderDriver::setInfo(const DevInfo& info) {
  std::lock_guard<std::mutex> lk(fieldsMu_);
  info_ = info;
}

}  // namespace sr
