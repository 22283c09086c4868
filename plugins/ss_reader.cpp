/*
 * Reads an identity card through a SerialGATT driver and answers the page with a record string or
 * a failure text. goRead queues its call by reader identifier, then reads at once if that
 * peripheral is already listed, or starts a new driver and scan until peripheralFound sees it.
 * doRead swaps the scan time-out for the read time-out and connects; the read command takes effect
 * once the link is up, and its outcome answers the whole queue. The fields have no lock and the
 * timers fire on the main run loop, so page actions and driver callbacks must arrive there too.
 */
#include "plugins/ss_reader.h"

#include "platform/log.h"
#include "records/nation_code.h"
#include "records/text.h"

ZIZAR_BRIDGE_PLUGIN(SsReader, {"initReader", &SsReader::initReader}, {"goRead", &SsReader::goRead},
                    {"resetReader", &SsReader::resetReader})

SsReader::SsReader() = default;

SsReader::~SsReader() {
  *alive_ = false;
  auto& loop = platform::RunLoop::main();
  for (platform::TimerId id : {readIdTimer_, scanTimer_}) if (id) loop.cancelTimer(id);
  for (platform::TimerId id : stepTimers_) loop.cancelTimer(id);
  // The driver is shared, so a holder elsewhere could keep it running; without this it would call
  // into a destroyed plugin.
  if (reader_) reader_->setDelegate(nullptr);
}

platform::TimerId SsReader::schedule(double seconds, void (SsReader::*fn)()) {
  // The timer holds the flag weakly and tests it before using this, so a callback that outlives
  // the plugin does nothing. The caller must keep the returned id to be able to cancel it.
  std::weak_ptr<bool> alive = alive_;
  return platform::RunLoop::main().addTimer(platform::secondsF(seconds), [this, alive, fn] {
    auto a = alive.lock();
    if (a && *a) (this->*fn)();
  });
}

// Takes the slot by reference and zeroes it, so cancelling twice, or a timer that was not set,
// does nothing.
void SsReader::cancel(platform::TimerId& slot) {
  if (slot) platform::RunLoop::main().cancelTimer(slot);
  slot = 0;
}

void SsReader::answer(const std::string& message) {
  if (waiting_.empty()) {
    platform::logInfo("SsReader: an outcome no call waits for, not answered");
    return;
  }
  // The calls leave the queue as they are answered, so a later outcome of the same read finds it
  // empty and is only logged. Failures go out as ok results too.
  for (const auto& id : waiting_.takeAll()) sendResult(bridge::BridgeResult::ok(message), id);
}

// ---- initReader and the scan ----

void SsReader::initReader(const bridge::BridgeCommand&) { doInitReader(); }

void SsReader::doInitReader() {
  if (reader_) {
    // The replaced driver is released; it must not report into this plugin
    // any more (its scan and links end with it).
    reader_->setDelegate(nullptr);
    reader_->stopScan();
  }
  reader_ = std::make_shared<SerialGATT>();
  reader_->Init();
  reader_->setDelegate(this);
  auto& loop = platform::RunLoop::main();
  // Ids of steps that have fired are dropped, or the list would grow with each initReader.
  std::erase_if(stepTimers_, [&](platform::TimerId id) { return !loop.hasTimer(id); });
  // The scan is started twice: now and once more after this delay. The second step re-arms the
  // scan time-out, so one still pending then starts over.
  stepTimers_.push_back(schedule(kSecondScanStep, &SsReader::scanReader));
  scanReader();
  // Peripherals found by the replaced driver must not be matched by findDeviceName and handed to
  // the new one.
  readers_.clear();
}

void SsReader::scanReader() {
  cancel(scanTimer_);
  scanTimer_ = schedule(kScanTimeout, &SsReader::scanTimeout);
  if (reader_) reader_->ScanDeviceList(static_cast<float>(kScanWindow));
}

// ---- goRead ----

void SsReader::goRead(const bridge::BridgeCommand& command) {
  callbackId_ = command.callbackId();
  deviceUUID_ = command.stringArgument(0);
  // The calls waiting for another reader end now: their reader is given up.
  for (const auto& id : waiting_.add(callbackId_, deviceUUID_)) sendResult(bridge::BridgeResult::ok(kScanTimeoutText), id);
  // The call is already queued, so doRead needs only the peripheral; a reader found earlier is
  // read without another scan.
  if (const auto p = findDeviceName()) {
    doRead(p);
  } else {
    doInitReader();
  }
}

// Forgets the peripherals found, so the next goRead scans again. The driver, its link, the timers
// and the waiting calls are left as they are.
void SsReader::resetReader(const bridge::BridgeCommand&) { readers_.clear(); }

platform::ble::PeripheralPtr SsReader::findDeviceName() const {
  if (!deviceUUID_) return nullptr;
  for (const auto& p : readers_)
    if (p && p->identifierString() == *deviceUUID_) return p;
  return nullptr;
}

void SsReader::doRead(const platform::ble::PeripheralPtr& peripheral) {
  cancel(scanTimer_);
  // A scan step still pending (the second step of this or an earlier
  // initReader) would scan again and re-arm the scan time-out during the read,
  // which then answers long after the card was read.
  for (platform::TimerId& id : stepTimers_) cancel(id);
  stepTimers_.clear();
  if (!reader_) return;
  const auto active = reader_->activePeripheral();
  // A link to another reader is closed first. One to the same reader is kept, and the read command
  // below can then use it directly.
  if (active && active != peripheral) reader_->disconnect(active);
  reader_->setActivePeripheral(peripheral);
  reader_->connect(peripheral);
  reader_->stopScan();
  reader_->id2ReadCard();  // reaches the reader only when the link is already up
  cancel(readIdTimer_);
  // One period covers both connecting and reading, and starts over with each doRead.
  readIdTimer_ = schedule(kReadTimeout, &SsReader::readIdTimeout);
}

// ---- Driver callbacks ----

void SsReader::peripheralFound(const platform::ble::PeripheralPtr& peripheral) {
  if (!peripheral) return;
  readers_.push_back(peripheral);
  // Before the first goRead that names a reader, finds are only collected; goRead can pick from
  // them later.
  if (deviceUUID_ && peripheral->identifierString() == *deviceUUID_) doRead(peripheral);
}

void SsReader::recvConnectCallback() {
  if (!reader_) return;
  reader_->stopScan();
  // For a link that was not up in doRead, this is where the read command reaches the reader.
  reader_->id2ReadCard();
}

// A lost link is not answered here: the plugin itself disconnects after each read, and a link lost
// during a read is ended by the read time-out.
void SsReader::recvDisconnectCallback() {}

void SsReader::recvReadCardCallback(const records::TextDictionary& dictionary) {
  // Stopped before answering, or the time-out would later report a failure for a read that is
  // over.
  cancel(readIdTimer_);
  if (reader_) reader_->disconnect(reader_->activePeripheral());
  const auto status = dictionary.find(records::id2key::kStatus);
  // An absent status counts as a failure, as does any value but "0"; the page gets the same text
  // as for a read time-out.
  if (status == dictionary.end() || status->second != "0") {
    // A failed or damaged read is answered as a failure, never as a record
    // of empty fields.
    platform::logInfo("SsReader: the reader reported a failed card read");
    answer(kReadTimeoutText);
    return;
  }
  answer(idRecordStringFromId2Dictionary(dictionary));
}

// ---- Time-outs ----

void SsReader::readIdTimeout() {
  readIdTimer_ = 0;
  if (reader_) {
    reader_->stopScan();
    if (const auto active = reader_->activePeripheral()) reader_->disconnect(active);
  }
  answer(kReadTimeoutText);
}

void SsReader::scanTimeout() {
  scanTimer_ = 0;
  if (reader_) {
    reader_->stopScan();
    // A link left from an earlier read may still be open although this scan found nothing.
    if (const auto active = reader_->activePeripheral()) reader_->disconnect(active);
  }
  answer(kScanTimeoutText);
}

// ---- The record ----

std::string SsReader::GetNationalFromCode(const std::string& code) {
  return records::GetNationalFromCode(code);
}

namespace {

std::string field(const records::TextDictionary& d, const char* key) {
  const auto it = d.find(key);
  return it == d.end() ? std::string() : records::trimWhitespaceAndNewlines(it->second);
}

// Characters counted as the page's strings count them (UTF-16 code units).
std::string substringUtf16(const std::string& text, std::size_t from, std::size_t count) {
  // Each UTF-16 unit is two bytes, so counts are halved and offsets doubled. Taking 8 units from 9
  // in "20100101-20200101" cuts 16 bytes at byte 18 and gives "20200101".
  const records::Bytes units = records::utf8ToUtf16le(text);
  const std::size_t n = units.size() / 2;
  if (from >= n) return {};
  // n - from cannot wrap, since from >= n has returned; a count past the end is shortened.
  count = std::min(count, n - from);
  return records::utf16leToUtf8(records::ByteSpan(units).subspan(from * 2, count * 2));
}

std::size_t lengthUtf16(const std::string& text) { return records::utf8ToUtf16le(text).size() / 2; }

}  // namespace

std::string SsReader::idRecordStringFromId2Dictionary(const records::TextDictionary& d) {
  records::IdRecordFields f;
  f.name = field(d, records::id2key::kName);
  f.idNumber = field(d, records::id2key::kIdCardNo);
  f.address = field(d, records::id2key::kAddress);
  f.sex = field(d, records::id2key::kSex);
  f.birth = field(d, records::id2key::kBirth);
  f.authority = field(d, records::id2key::kAuthority);
  const std::string validate = field(d, records::id2key::kValidate);
  const std::size_t len = lengthUtf16(validate);
  // The period is eight units of start date, one separator and eight of end date, 17 in all.
  // "20100101-20200101" gives both dates; a text of 8 to 16 units gives just the start, a shorter
  // one neither.
  f.validFrom = len >= 8 ? substringUtf16(validate, 0, 8) : std::string();
  f.validTo = len >= 17 ? substringUtf16(validate, 9, 8) : std::string();
  const auto nation = d.find(records::id2key::kNation);
  // The code is looked up as the driver gave it, untrimmed, or as an empty text when absent; only
  // the resulting name is trimmed.
  f.nation = records::trimWhitespaceAndNewlines(
      GetNationalFromCode(nation == d.end() ? std::string() : nation->second));
  return records::idRecordString(f);
}
