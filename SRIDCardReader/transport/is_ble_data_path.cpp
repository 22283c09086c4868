/*
 * Moves bytes between a caller and one Bluetooth peripheral, and handles its device information,
 * memory patch, connection parameters and renaming. openSession starts discovery; the
 * characteristics found there feed the later callbacks, and readConnected tells the delegate that
 * writing can start. writeData queues bytes that leave chunk by chunk, each completion or credit
 * grant sending the next, while received bytes collect until readData takes them. Session state
 * sits behind one recursive lock. Delegate reports are gathered under that lock in a Section and
 * delivered, in order, after it is released.
 */
#include "SRIDCardReader/transport/is_ble_data_path.h"

#include <algorithm>
#include <chrono>

#include "SRIDCardReader/transport/direct_write_mode.h"
#include "SRIDCardReader/codec/hex_string.h"
#include "platform/bluetooth/central_manager.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/user_defaults.h"

namespace sr {

using platform::ble::CharacteristicPtr;
using platform::ble::OptionalError;
using platform::ble::PeripheralPtr;
using platform::ble::ServicePtr;
using platform::ble::WriteType;
namespace uart = platform::ble::uart;
namespace devinfo = platform::ble::devinfo;

namespace {

// Wait before scheduleRetryLocked tries a chunk again that found no credit.
constexpr auto kRetryDelay = std::chrono::milliseconds(1);
// Pause between asking for new connection parameters and reading them back, and between two such
// reads while the module still reports a nonzero status.
constexpr auto kParameterReadDelay = std::chrono::milliseconds(20);
// Events are examined in their first 20 bytes only.
constexpr std::size_t kEventLimit = 20;

// The module families whose memory the data path patches, kept as hex text.
constexpr const char* kSppHardwareHex = "353035305f535050";
constexpr const char* kSppFirmwareHex = "32303233303230";
constexpr const char* kBletrHardwareHex = "353035305f424c455452";
constexpr const char* kBletrFirmwareHex = "32303032303130";
constexpr std::uint16_t kSppPatchAddress = 0xD97E;
constexpr std::uint16_t kBletrPatchAddress = 0x4833;
// The value both families must hold at their patch address. memoryValueArrivedLocked compares the
// value read with it and otherwise writes it as the bytes 00 17, high byte first.
constexpr std::uint16_t kPatchedValue = 0x0017;

// False when the text has not arrived yet or the hex does not decode. Searching backwards from
// position 0 can match only at the very start, so this is a prefix test that does not scan the
// rest.
bool beginsWith(const std::optional<std::string>& text, const char* hexPrefix) {
  auto prefix = stringFromHexString(hexPrefix);
  return text && prefix && text->rfind(*prefix, 0) == 0;
}

// The bytes are taken over one by one, without a check that they are valid UTF-8.
std::string utf8Text(const Bytes& value) { return std::string(value.begin(), value.end()); }

// The first bytes of the name's UTF-8 form, as many as it has characters and
// at most 16, then zeros.
std::array<std::uint8_t, 16> nameBytes(const std::string& name) {
  // UTF-8 continuation bytes have the form 10xxxxxx, so counting the others counts characters. An
  // ASCII name of 5 letters gives 5 bytes; a name of two three-byte characters gives 2 of its 6
  // bytes.
  std::size_t characters = 0;
  for (unsigned char c : name)
    if ((c & 0xC0) != 0x80) ++characters;
  std::size_t n = std::min({characters, name.size(), std::size_t{16}});
  // Starting from zeros supplies the padding, and changePeripheralName later finds the end of the
  // name by the first zero.
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(name[i]);
  return out;
}

}  // namespace

// ---- CONNECTION_PARAMETER_FORMAT -----------------------------------------------------

Bytes CONNECTION_PARAMETER_FORMAT::encode() const {
  // Every 16-bit field goes out low byte first. With status 0xFF, intervals 8 and 16, latency 0
  // and timeout 50 the record is FF 08 00 10 00 00 00 32 00.
  auto le = [](Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  Bytes b{status};
  le(b, minInterval);
  le(b, maxInterval);
  le(b, latency);
  le(b, connectionTimeout);
  return b;
}

std::optional<CONNECTION_PARAMETER_FORMAT> CONNECTION_PARAMETER_FORMAT::decode(const Bytes& v) {
  // The size check comes first because the offsets below reach up to byte 8; a shorter or longer
  // value is refused whole.
  if (v.size() != kSize) return std::nullopt;
  auto le = [&](std::size_t at) { return static_cast<std::uint16_t>(v[at] | (v[at + 1] << 8)); };
  CONNECTION_PARAMETER_FORMAT r;
  r.status = v[0];
  r.minInterval = le(1);
  r.maxInterval = le(3);
  r.latency = le(5);
  r.connectionTimeout = le(7);
  return r;
}

// ---- Locking ---------------------------------------------------------------------------

// Holds the data path's lock for one operation. The outermost section on a
// thread collects the delegate reports made meanwhile and runs them after the
// lock is released, in the order they were made.
class ISBLEDataPath::Section {
 public:
  // The lock is taken before reports_ is looked at. A non-null reports_ therefore belongs to an
  // outer section on this same thread, and this one leaves collecting to it.
  explicit Section(ISBLEDataPath& path) : path_(path), lock_(*path.lock_) {
    if (!path_.reports_) {
      path_.reports_ = &mine_;
      owner_ = true;
    }
  }
  ~Section() {
    // An inner section delivers nothing; its share of the recursive lock goes with the lock_
    // member.
    if (!owner_) return;
    // The collector is cleared and the queue looked up while the lock is still held, as both
    // depend on guarded state. Only then is the lock released, so that a delegate can call back
    // into the path, or wait for another thread that does, without a deadlock.
    path_.reports_ = nullptr;
    platform::Queue* queue = path_.callbackQueueLocked();
    lock_.unlock();
    path_.dispatchReports(std::move(mine_), queue);
  }
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

 private:
  ISBLEDataPath& path_;
  std::unique_lock<std::recursive_mutex> lock_;
  // Filled only in the outermost section, because reports_ points at that one's list.
  std::vector<std::function<void()>> mine_;
  bool owner_ = false;
};

void ISBLEDataPath::report(std::function<void(ISDataPathDelegate&, const ISDataPathPtr&)> fn) {
  // The captured pointer keeps the path alive until the report has run. It also means that the
  // path must already be owned by a shared_ptr when a report is made.
  ISDataPathPtr self = shared_from_this();
  auto run = [self, fn = std::move(fn)] {
    auto* path = static_cast<ISBLEDataPath*>(self.get());
    path->delegateRef().call([&](ISDataPathDelegate& d) { fn(d, self); });
  };
  // Needs an open Section on this thread: without a collector the report is dropped.
  if (reports_) reports_->push_back(std::move(run));
}

// Null when there is no peripheral or its central is gone; the callers then fall back to the main
// queue. Call it with the lock held, since it reads peripheral_.
platform::Queue* ISBLEDataPath::callbackQueueLocked() const {
  if (!peripheral_) return nullptr;
  auto central = peripheral_->central();
  return central ? &central->queue() : nullptr;
}

// Reports reach the delegate in the order they were made, on the queue of the
// central that owns the peripheral: at once when made there (the main queue,
// on the main thread), else posted to it. A writer thread therefore never
// hears its own write's reports inside writeData, where it may hold a lock its
// callbacks take.
void ISBLEDataPath::dispatchReports(std::vector<std::function<void()>> reports, platform::Queue* queue) {
  if (reports.empty()) return;
  {
    // The outbox has a mutex of its own because the data path's lock has been released by now.
    // Appending the whole batch under one hold keeps the reports of one operation together.
    std::lock_guard lk(reportMu_);
    for (auto& r : reports) outbox_.push_back(std::move(r));
  }
  if (!queue) queue = &platform::mainQueue();  // no central (any more): the main queue
  // Only the main queue can be recognised as the current one, by the main thread. For another
  // queue the drain is posted even when the caller is already running on it.
  bool here = queue == &platform::mainQueue() && platform::isMainThread();
  if (here) {
    drainReports();
    return;
  }
  std::weak_ptr<ISDataPath> weak = weak_from_this();
  queue->async([weak] {
    if (auto self = std::static_pointer_cast<ISBLEDataPath>(weak.lock())) self->drainReports();
  });
}

void ISBLEDataPath::drainReports() {
  {
    std::lock_guard lk(reportMu_);
    // Also met when a delegate, called from the loop below, makes a new report on the main thread:
    // the nested call returns and the outer loop delivers it after the current one.
    if (draining_) return;  // the drain under way delivers them, in order
    draining_ = true;
  }
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard lk(reportMu_);
      // The empty test and the clearing of draining_ share one hold of the mutex. A report added
      // by another thread is thus either seen here or finds draining_ false and gets a drain of
      // its own.
      if (outbox_.empty()) {
        draining_ = false;
        return;
      }
      next = std::move(outbox_.front());
      outbox_.pop_front();
    }
    // Called with no mutex held, so the delegate may write, close or read from inside its
    // callback.
    next();
  }
}

// ---- Creation and identity ------------------------------------------------------------

std::shared_ptr<ISBLEDataPath> ISBLEDataPath::create() {
  // Paths must come from here rather than live on the stack, because reports, timers and retries
  // use shared_from_this or weak_from_this.
  std::shared_ptr<ISBLEDataPath> p(new ISBLEDataPath());
  return p;
}

ISBLEDataPath::ISBLEDataPath() { internalInit(); }

ISBLEDataPath::~ISBLEDataPath() {
  std::lock_guard lk(*lock_);
  // The run loop is held weakly and may have ended before the path; the timer is cancelled only if
  // the loop still exists.
  if (auto loop = parameterReadLoop_.lock()) loop->cancelTimer(parameterReadTimer_);
}

void ISBLEDataPath::internalInit() {
  connecting_ = false;
  session_.vendorMPEnable = false;
  session_.isPatch = false;
  canSendData_ = false;
  session_.queuedTask.clear();
  // The transmit is given the path's own lock, so credit state and session state change under the
  // same one.
  transmit_ = std::make_unique<ReliableBurstData>(lock_);
  transmit_->setDelegate(this);
}

void ISBLEDataPath::setPeripheralWithAdvName(const PeripheralPtr& peripheral,
                                             const std::optional<std::string>& advName) {
  Section s(*this);
  // Setting the same peripheral again leaves its delegate alone; openSession installs this path
  // again anyway.
  if (peripheral != peripheral_) {
    peripheral_ = peripheral;
    if (peripheral_) peripheral_->setDelegate(this);
  }
  advName_ = advName;
}

std::optional<std::string> ISBLEDataPath::name() const {
  std::lock_guard lk(*lock_);
  return peripheral_ ? peripheral_->name() : std::nullopt;
}

std::optional<std::string> ISBLEDataPath::UUID() const {
  std::lock_guard lk(*lock_);
  if (!peripheral_) return std::nullopt;
  return peripheral_->identifierString();
}

std::string ISBLEDataPath::description() const {
  std::lock_guard lk(*lock_);
  std::string base = platform::stringPrintf("<ISBLEDataPath: %p>", static_cast<const void*>(this));
  if (!peripheral_) return base;
  auto n = peripheral_->name();
  return base + " " +
         platform::stringPrintf("<Peripheral: identifier = %s, name = %s, state = %d>",
                                peripheral_->identifierString().c_str(), n ? n->c_str() : "(null)",
                                static_cast<int>(peripheral_->state()));
}

int ISBLEDataPath::state() const {
  std::lock_guard lk(*lock_);
  return peripheral_ ? static_cast<int>(peripheral_->state()) : 0;
}

// ---- Session -------------------------------------------------------------------------

bool ISBLEDataPath::openSession() {
  Section s(*this);
  // Returns true even without a peripheral. Success here means only that discovery was asked for;
  // readiness is reported later through readConnected.
  connecting_ = false;
  if (peripheral_) {
    peripheral_->setDelegate(this);
    peripheral_->discoverServices({devinfo::kService, uart::kService});
  }
  return true;
}

void ISBLEDataPath::closeSession() {
  Section s(*this);
  // Unsent bytes are discarded, and clearing the chunk size with them keeps a late completion from
  // removing bytes of a later write. Received bytes stay readable until the next writeData clears
  // them.
  session_.writeData.reset();
  session_.sentChunk = 0;
  platform::logInfo("Close Session");
  // Only recorded here: the delegate hears of the disconnect when the section ends, after the
  // peripheral's delegate and the session flags below have been reset.
  report([](ISDataPathDelegate& d, const ISDataPathPtr& self) { d.accessoryDidDisconnect(self); });
  if (peripheral_ && peripheral_->delegate()) peripheral_->setDelegate(nullptr);
  session_.vendorMPEnable = false;
  session_.isPatch = false;
}

void ISBLEDataPath::peripheralDidDiscoverServices(const PeripheralPtr& peripheral,
                                                  const OptionalError& error) {
  Section s(*this);
  // An error is logged but does not stop the loop; the services that the peripheral does list are
  // still explored.
  if (error) platform::logWarn("ISBLEDataPath: service discovery failed: " + error->domain);
  for (const auto& service : peripheral->services())
    peripheral->discoverCharacteristicsForService({}, service);
}

void ISBLEDataPath::peripheralDidDiscoverCharacteristicsForServiceError(const PeripheralPtr& peripheral,
                                                                        const ServicePtr& service,
                                                                        const OptionalError& error) {
  Section s(*this);
  if (error) platform::logWarn("ISBLEDataPath: characteristic discovery failed: " + error->domain);
  // Characteristics are recognised by UUID here and kept as pointers. The value and write
  // callbacks compare against those pointers, so nothing is matched before this step has run.
  if (service->uuid() == uart::kService) {
    for (const auto& c : service->characteristics()) {
      if (c->uuid() == uart::kWriteCharacteristic) {
        transparentDataWriteChar_ = c;
      } else if (c->uuid() == uart::kNotifyCharacteristic) {
        transparentDataReadChar_ = c;
        peripheral->setNotifyValueForCharacteristic(true, c);
      } else if (c->uuid() == uart::kConnectionParameterCharacteristic) {
        connectionParameterChar_ = c;
      } else if (c->uuid() == uart::kAirPatchCharacteristic) {
        airPatchChar_ = c;
        // The credit transmit learns of its control characteristic here; until then it has nothing
        // to exchange credits through.
        transmit_->enableReliableBurstTransmitAndAirPatchCharacteristic(peripheral, c);
      }
      // In direct-write mode the two data characteristics are enough to be ready, with no credit
      // or MP enable answer to wait for. Testing after each characteristic makes the order of
      // discovery irrelevant.
      if (isDirectWriteMode() && transparentDataWriteChar_ && transparentDataReadChar_)
        report([](ISDataPathDelegate& d, const ISDataPathPtr& self) { d.readConnected(self); });
    }
  } else if (service->uuid() == devinfo::kService) {
    for (const auto& c : service->characteristics()) {
      const auto& u = c->uuid();
      CharacteristicPtr* slot = nullptr;
      if (u == devinfo::kManufacturerName) slot = &manufactureNameChar;
      else if (u == devinfo::kModelNumber) slot = &modelNumberChar;
      else if (u == devinfo::kSerialNumber) slot = &serialNumberChar;
      else if (u == devinfo::kHardwareRevision) slot = &hardwareRevisionChar;
      else if (u == devinfo::kFirmwareRevision) slot = &firmwareRevisionChar;
      else if (u == devinfo::kSoftwareRevision) slot = &softwareRevisionChar;
      else if (u == devinfo::kSystemId) slot = &systemIDChar;
      else if (u == devinfo::kCertificationData) slot = &certDataListChar;
      // An unknown characteristic is passed over; a known one is stored before its read, so that
      // the arriving value can be matched to it.
      if (!slot) continue;
      *slot = c;
      peripheral->readValueForCharacteristic(c);
    }
  }
}

void ISBLEDataPath::peripheralDidUpdateValueForCharacteristicError(const PeripheralPtr&,
                                                                   const CharacteristicPtr& c,
                                                                   const OptionalError& error) {
  Section s(*this);
  if (error) return;  // nothing arrived
  Bytes value = c->value();
  // Received data may come in pieces of any size. They are joined here and the delegate is told
  // after each piece, so it must check readBytesAvailable before expecting a whole answer.
  if (c == transparentDataReadChar_) {
    session_.readData.insert(session_.readData.end(), value.begin(), value.end());
    report([](ISDataPathDelegate& d, const ISDataPathPtr& self) { d.dataReceived(self); });
    return;
  }
  // Direct-write mode uses nothing but the data stream: device information, credits and connection
  // parameters end here, and so the memory patch is not started either.
  if (isDirectWriteMode()) return;
  if (c == manufactureNameChar) manufacturer_ = utf8Text(value);
  else if (c == modelNumberChar) modelNumber_ = utf8Text(value);
  else if (c == serialNumberChar) serialNumber_ = utf8Text(value);
  else if (c == hardwareRevisionChar) hardwareRevision_ = utf8Text(value);
  else if (c == firmwareRevisionChar) firmwareRevision_ = utf8Text(value);
  else if (c == connectionParameterChar_) return connectionParameterValueArrived(value);
  else if (c == airPatchChar_) return updateAirPatchEvent(value);
  else if (c != softwareRevisionChar && c != systemIDChar && c != certDataListChar) return;
  // Runs after any of the device information values, since the hardware and firmware revisions may
  // arrive in either order and the check needs both.
  deviceInformationArrivedLocked();
}

void ISBLEDataPath::peripheralDidWriteValueForCharacteristicError(const PeripheralPtr&,
                                                                  const CharacteristicPtr& c,
                                                                  const OptionalError& error) {
  Section s(*this);
  if (c && c == airPatchChar_) {
    // Ready once the module has answered MP enable (2 bytes) or granted credits (5).
    std::size_t n = c->value().size();
    if (!isDirectWriteMode() && (n == 5 || n == 2))
      report([](ISDataPathDelegate& d, const ISDataPathPtr& self) { d.readConnected(self); });
    // Control writes never touch the byte counters or the data chunk, hence the return before the
    // handling of data writes.
    return;
  }
  if (!c || c != transparentDataWriteChar_) return;
  if (error) {
    // The bytes that failed, and everything queued behind them, are dropped:
    // sent later they would answer the next request with this one's reply.
    session_.ackBytes = 0;
    session_.writeData = Bytes{};
    session_.sentChunk = 0;
    // Winding up the transmit can call back into the path as if a chunk had been sent or a credit
    // granted. The flag makes both callbacks return, so nothing is counted or sent in the middle
    // of the failure.
    session_.failing = true;
    transmit_->isReliableBurstTransmit(c);  // winds up a no-credit transmit
    session_.failing = false;
    Error e = *error;
    report([e](ISDataPathDelegate& d, const ISDataPathPtr& self) { d.accessoryDidFailToWriteDataError(self, e); });
    return;
  }
  // A completion that the transmit claims is not counted here as well; otherwise the same chunk
  // would be taken off the buffer twice.
  if (transmit_->isReliableBurstTransmit(c)) return;
  chunkSentLocked(session_.ackBytes, false);
}

void ISBLEDataPath::reliableBurstDataDidSendDataWithCharacteristic(ReliableBurstData&,
                                                                   const CharacteristicPtr&) {
  Section s(*this);
  if (session_.failing) return;
  // During a burst the transmit calls back from inside sendChunkLocked. Sending the next chunk
  // from here would nest one call per chunk.
  if (session_.inBurst) {
    session_.burstChunkGone = true;  // the burst's loop goes on with the next chunk
    return;
  }
  chunkSentLocked(session_.creditBytes, true);
}

void ISBLEDataPath::reliableBurstDataDidGrantCredit(ReliableBurstData&) {
  Section s(*this);
  // A chunk held back for lack of credit (none of it out yet) goes now.
  if (session_.failing || session_.sentChunk > 0 || !session_.writeData || session_.writeData->empty()) return;
  // Acknowledged writes do not wait for credit, so a grant has nothing to start; their own
  // completions drive them.
  if (platform::UserDefaults::standard().boolForKey("writeWithResponse")) return;
  // The held chunk is about to be sent, which makes the pending retry pointless.
  cancelRetryLocked();
  sendChunkLocked(false);
}


// The chunk at the head has gone out: remove it, count it, report progress,
// and send the next.
void ISBLEDataPath::chunkSentLocked(unsigned& counter, bool viaTransmit) {
  // False means the buffer is empty and the complete report has been made.
  if (!finishChunkLocked(counter)) return;
  // A run that went through the credit transmit stays with it, even if the user default has
  // changed meanwhile.
  bool acknowledged = !viaTransmit && platform::UserDefaults::standard().boolForKey("writeWithResponse");
  sendChunkLocked(acknowledged);
}

// Removes and counts the chunk that went out and reports progress; answers
// whether bytes are left to send.
bool ISBLEDataPath::finishChunkLocked(unsigned& counter) {
  if (!session_.writeData) session_.writeData = Bytes{};
  // The minimum guards against a buffer that has become shorter than the chunk. After
  // cancelWriteData the chunk size is 0 and nothing is removed.
  std::size_t k = std::min(session_.sentChunk, session_.writeData->size());
  session_.writeData->erase(session_.writeData->begin(), session_.writeData->begin() + static_cast<std::ptrdiff_t>(k));
  session_.sentChunk = 0;
  counter += static_cast<unsigned>(k);
  std::size_t n = std::min<std::size_t>(session_.writeData->size(), transmit_->transmitSize());
  // Copied before the reset below. With 50 bytes and a transmit size of 20 the reports carry 20,
  // 40 and 50, the last one with complete set, and the counter then starts from 0 for the next
  // run.
  int bytes = static_cast<int>(counter);
  bool complete = n == 0;
  report([bytes, complete](ISDataPathDelegate& d, const ISDataPathPtr& self) {
    d.accessoryDidWriteDataBytesComplete(self, bytes, complete);
  });
  if (complete) counter = 0;
  return !complete;
}

// Sends the chunk at the head. A credit burst goes on in this loop, one chunk
// per credit: the transmit only marks each chunk as gone, so the stack does
// not grow with the number of chunks.
void ISBLEDataPath::sendChunkLocked(bool acknowledged) {
  for (;;) {
    // Each pass checks again, since a callback during the previous chunk may have closed the
    // session and dropped the buffer.
    if (!session_.writeData || !peripheral_ || !transparentDataWriteChar_) return;
    std::size_t n = std::min<std::size_t>(session_.writeData->size(), transmit_->transmitSize());
    if (n < 1) return;
    if (!acknowledged && !transmit_->canSendReliableBurstTransmit()) {
      // No credit to send it with (a first grant of zero): nothing goes out
      // and the chunk stays unsent until a retry or a grant finds credit.
      scheduleRetryLocked();
      return;
    }
    Bytes chunk(session_.writeData->begin(), session_.writeData->begin() + static_cast<std::ptrdiff_t>(n));
    // Set before the write, because the transmit can report the chunk as gone before its call
    // returns. The nonzero size also stops writeData and a credit grant from sending the same
    // bytes again. The bytes stay in the buffer until finishChunkLocked removes them.
    session_.sentChunk = n;
    if (acknowledged) {
      // One chunk is outstanding at a time: the loop ends here and the write completion sends the
      // next.
      peripheral_->writeValueForCharacteristicType(chunk, transparentDataWriteChar_, WriteType::WithResponse);
      return;
    }
    session_.inBurst = true;
    session_.burstChunkGone = false;
    transmit_->reliableBurstTransmitWithTransparentCharacteristic(chunk, transparentDataWriteChar_);
    session_.inBurst = false;
    // Not marked as gone means that the chunk completes later through a callback, which then
    // continues the run. After a failure nothing more may go out.
    if (!session_.burstChunkGone || session_.failing) return;
    if (!finishChunkLocked(session_.creditBytes)) return;
  }
}

// ---- Writes ------------------------------------------------------------------------------

void ISBLEDataPath::writeData(const std::optional<Bytes>& data) {
  Section s(*this);
  // Bytes received before this call are dropped, so that what readData hands out next cannot begin
  // with the rest of an older answer.
  session_.readData.clear();
  if (isDirectWriteMode()) {
    // The block goes out whole, past the size limit, the credit check and the canSendData_ gate
    // further down.
    if (data && peripheral_ && transparentDataWriteChar_)
      peripheral_->writeValueForCharacteristicType(*data, transparentDataWriteChar_, WriteType::WithResponse);
    return;
  }
  if (!transparentDataWriteChar_) {
    report([](ISDataPathDelegate& d, const ISDataPathPtr& self) {
      d.accessoryDidFailToWriteDataError(self, Error{kNoWriteCharacteristicDomain, -1, {}});
    });
    return;
  }
  if (!session_.writeData) session_.writeData = Bytes{};
  // Until setCanSendData(true) is called the data is neither queued nor reported as failed.
  if (!canSendData_) return;
  // A call without data adds nothing and only pushes on what is already queued; the retry uses it
  // that way.
  if (data) {
    // All or nothing: a block that fills the buffer exactly to the limit is accepted, while one
    // byte more refuses the whole block and leaves the queued bytes as they were.
    if (session_.writeData->size() + data->size() > kWriteBufferLimit) {
      report([](ISDataPathDelegate& d, const ISDataPathPtr& self) {
        d.accessoryDidFailToWriteDataError(
            self, Error{kWriteBufferFullDomain, kWriteBufferFullCode, "The write buffer is full."});
      });
      return;
    }
    session_.writeData->insert(session_.writeData->end(), data->begin(), data->end());
  }
  bool acknowledged = platform::UserDefaults::standard().boolForKey("writeWithResponse");
  // The data is already in the buffer at this point, so lack of credit delays it but does not lose
  // it.
  if (!acknowledged && !transmit_->canSendReliableBurstTransmit()) {
    scheduleRetryLocked();
    return;
  }
  // A chunk already out is neither sent again nor overtaken.
  if (session_.sentChunk > 0) return;
  sendChunkLocked(acknowledged);
}

// The 1 ms retry of a write that found no credit. It is a fall-back: every
// way credit comes back already sends the waiting chunk (a grant resumes the
// burst or sends the held chunk, and a no-credit transmit's completion sends
// the next), so the retry only covers a path that would miss doing so.
// It runs on the queue that owns the data path (its central's), not on the
// writer's thread, whose run loop may never turn. A retry that again finds
// no credit schedules no other, so a starved module does not keep the queue
// waking every millisecond.
void ISBLEDataPath::scheduleRetryLocked() {
  // The second flag covers the retry's own writeData call: finding no credit again, it comes back
  // here and must not arm another timer.
  if (session_.retryPending || session_.retrying) return;  // one retry at a time
  session_.retryPending = true;
  // Tells timers apart. If retry 5 is cancelled the count becomes 6, and a new retry gets 7; when
  // 5 wakes up it finds a retry pending but sees that 5 is not 7, and leaves.
  std::uint64_t generation = ++retryGeneration_;
  platform::Queue* queue = callbackQueueLocked();
  if (!queue) queue = &platform::mainQueue();
  std::weak_ptr<ISDataPath> weak = weak_from_this();
  queue->asyncAfter(kRetryDelay, [weak, generation] {
    auto self = std::static_pointer_cast<ISBLEDataPath>(weak.lock());
    if (!self) return;
    {
      // The lock is released again before writeData. Were it held, the Section in there would give
      // back only its own level of the recursive lock, and reports could be delivered with the
      // lock still taken.
      std::lock_guard lk(*self->lock_);
      if (!self->session_.retryPending || self->retryGeneration_ != generation) return;  // cancelled
      self->session_.retryPending = false;
      self->session_.retrying = true;
    }
    self->writeData(std::nullopt);
    std::lock_guard lk(*self->lock_);
    self->session_.retrying = false;
  });
}

void ISBLEDataPath::cancelRetryLocked() {
  // Clearing the flag lets a new retry be armed, and the new generation makes the timer already
  // running do nothing when it fires.
  session_.retryPending = false;
  ++retryGeneration_;
}

void ISBLEDataPath::cancelWriteData() {
  Section s(*this);
  if (session_.writeData) session_.writeData->clear();
  // A chunk already handed to the peripheral cannot be recalled. With the size at 0, its
  // completion removes nothing if it arrives before the next write.
  session_.sentChunk = 0;
  cancelRetryLocked();
}

unsigned ISBLEDataPath::readBytesAvailable() {
  std::lock_guard lk(*lock_);
  return static_cast<unsigned>(session_.readData.size());
}

std::optional<Bytes> ISBLEDataPath::readData(std::size_t n) {
  std::lock_guard lk(*lock_);
  // Either n bytes or none: with 3 bytes present, asking for 4 returns nothing and keeps the 3.
  // Asking for 0 gives an empty block, not a missing one.
  if (session_.readData.size() < n) return std::nullopt;
  Bytes out(session_.readData.begin(), session_.readData.begin() + static_cast<std::ptrdiff_t>(n));
  session_.readData.erase(session_.readData.begin(), session_.readData.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

// ---- Device Information and the memory patch ---------------------------------------------

void ISBLEDataPath::deviceInformationArrivedLocked() {
  // isPatch becomes true once changed connection parameters have been confirmed; from then on
  // arriving device information starts no patch.
  if (!hardwareRevision_ || !firmwareRevision_ || session_.isPatch) return;
  // For the two known families the patch word is read first, and notifications are turned on only
  // when it proves right or has been written. The answer returns through updateAirPatchEvent to
  // memoryValueArrivedLocked. Other modules get their notifications at once.
  if (beginsWith(hardwareRevision_, kSppHardwareHex) && beginsWith(firmwareRevision_, kSppFirmwareHex))
    readMemoryValueLength(kSppPatchAddress, 2);
  else if (beginsWith(hardwareRevision_, kBletrHardwareHex) &&
           beginsWith(firmwareRevision_, kBletrFirmwareHex))
    readMemoryValueLength(kBletrPatchAddress, 2);
  else
    setTransDataNotification(true);
}

void ISBLEDataPath::memoryValueArrivedLocked(std::uint16_t address, std::uint16_t value) {
  bool spp = beginsWith(hardwareRevision_, kSppHardwareHex) && beginsWith(firmwareRevision_, kSppFirmwareHex);
  bool bletr =
      beginsWith(hardwareRevision_, kBletrHardwareHex) && beginsWith(firmwareRevision_, kBletrFirmwareHex);
  // The address must belong to the family of this module. A read that a caller made of other
  // memory is logged by updateAirPatchEvent and goes no further.
  bool match = (spp && address == kSppPatchAddress) || (bletr && address == kBletrPatchAddress);
  if (!match) return;
  // Already patched, so no write is needed. In the other case notifications follow when the module
  // answers the write with status 0.
  if (value == kPatchedValue)
    setTransDataNotification(true);
  else
    writeMemoryValueLengthData(address, 2, Bytes{0x00, 0x17});
}

// Like the read methods after it, this does nothing until discovery has found the characteristic.
// It returns no value: the answer arrives in the value callback, and the text is then available
// from the getter.
void ISBLEDataPath::readManufactureName() {
  std::lock_guard lk(*lock_);
  if (peripheral_ && manufactureNameChar) peripheral_->readValueForCharacteristic(manufactureNameChar);
}
void ISBLEDataPath::readModelNumber() {
  std::lock_guard lk(*lock_);
  if (peripheral_ && modelNumberChar) peripheral_->readValueForCharacteristic(modelNumberChar);
}
void ISBLEDataPath::readSerialNumber() {
  std::lock_guard lk(*lock_);
  if (peripheral_ && serialNumberChar) peripheral_->readValueForCharacteristic(serialNumberChar);
}
void ISBLEDataPath::readHardwareRevision() {
  std::lock_guard lk(*lock_);
  if (peripheral_ && hardwareRevisionChar) peripheral_->readValueForCharacteristic(hardwareRevisionChar);
}
void ISBLEDataPath::readFirmwareRevision() {
  std::lock_guard lk(*lock_);
  if (peripheral_ && firmwareRevisionChar) peripheral_->readValueForCharacteristic(firmwareRevisionChar);
}
// The value callback does not keep this value, nor the system ID or the certification data;
// outside direct-write mode their arrival only runs the patch check again.
void ISBLEDataPath::readSoftwareRevison() {
  std::lock_guard lk(*lock_);
  if (peripheral_ && softwareRevisionChar) peripheral_->readValueForCharacteristic(softwareRevisionChar);
}
void ISBLEDataPath::readSystemID() {
  std::lock_guard lk(*lock_);
  if (peripheral_ && systemIDChar) peripheral_->readValueForCharacteristic(systemIDChar);
}
void ISBLEDataPath::readCertificationData() {
  std::lock_guard lk(*lock_);
  if (peripheral_ && certDataListChar) peripheral_->readValueForCharacteristic(certDataListChar);
}

void ISBLEDataPath::setTransDataNotification(bool on) {
  std::lock_guard lk(*lock_);
  // Called again after the patch although discovery has already asked for notifications; without
  // the characteristic it does nothing.
  if (peripheral_ && transparentDataReadChar_)
    peripheral_->setNotifyValueForCharacteristic(on, transparentDataReadChar_);
}

// ---- Air patch -------------------------------------------------------------------------------

void ISBLEDataPath::writeAirPatchLocked(const Bytes& command) {
  if (peripheral_ && airPatchChar_)
    peripheral_->writeValueForCharacteristicType(command, airPatchChar_, WriteType::WithResponse);
}

void ISBLEDataPath::sendVendorMPEnable() {
  Section s(*this);
  if (!airPatchChar_ || !peripheral_) return;
  // Notifications are asked for before the command goes out, so that the module's answer can be
  // received.
  peripheral_->setNotifyValueForCharacteristic(true, airPatchChar_);
  writeAirPatchLocked({0x03});
  // Set on sending, not on the answer: commands that follow directly then do not send MP enable a
  // second time.
  session_.vendorMPEnable = true;
}

void ISBLEDataPath::writeMemoryValueLengthData(std::uint16_t address, std::uint8_t length,
                                               const Bytes& data) {
  Section s(*this);
  if (!airPatchChar_) return;
  if (!session_.vendorMPEnable) sendVendorMPEnable();
  // At most 16 data bytes follow the 4 header bytes, which keeps a command within 20 bytes.
  std::size_t n = std::min<std::size_t>(length, 16);
  // The address goes high byte first, unlike the connection parameter fields. The patch write to
  // 0xD97E becomes 09 D9 7E 02 00 17.
  Bytes command{0x09, static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address & 0xFF),
                static_cast<std::uint8_t>(n)};
  // Data shorter than the length is filled up with zeros, and data beyond it is left out.
  for (std::size_t i = 0; i < n; ++i) command.push_back(i < data.size() ? data[i] : 0);
  writeAirPatchLocked(command);
}

void ISBLEDataPath::readMemoryValueLength(std::uint16_t address, std::uint8_t length) {
  Section s(*this);
  if (!airPatchChar_) return;
  if (!session_.vendorMPEnable) sendVendorMPEnable();
  // Reading the two bytes at 0xD97E sends 08 D9 7E 02. The result comes as an event with code
  // 0x08, not as a return value.
  writeAirPatchLocked({0x08, static_cast<std::uint8_t>(address >> 8),
                       static_cast<std::uint8_t>(address & 0xFF), length});
}

void ISBLEDataPath::checkQueuedTask() {
  Section s(*this);
  if (session_.queuedTask.empty()) return;
  // Taken off the queue before it runs, because a task such as changePeripheralName adds a task of
  // its own.
  auto task = std::move(session_.queuedTask.front());
  session_.queuedTask.pop_front();
  task();
}

void ISBLEDataPath::commonEventStepLocked(std::uint8_t status) {
  // Only a name change in its first stage goes on from here; action 1 is set by
  // changePeripheralName. A failed status leaves the memory task in the queue without running it.
  if (session_.airPatchAction != 1) return;
  if (status != 0) {
    platform::logWarn("Change peripheral name fail! (-2)");
    return;
  }
  checkQueuedTask();
}

void ISBLEDataPath::updateAirPatchEvent(const Bytes& raw) {
  Section s(*this);
  Bytes event(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(std::min(raw.size(), kEventLimit)));
  // The transmit sees each event first, whatever its code, as credit grants arrive on this same
  // characteristic. The code below handles only the answers to commands.
  transmit_->decodeReliableBurstTransmitEvent(event);
  if (event.size() < 2) return;
  // Byte 0 is the status, with 0 for success, and byte 1 repeats the code of the command being
  // answered.
  std::uint8_t status = event[0];
  switch (event[1]) {
    case 0x03:
      // The answer to MP enable releases the task that was waiting for it.
      if (status == 0) checkQueuedTask();
      commonEventStepLocked(status);
      break;
    case 0x08: {
      if (status != 0 || event.size() < 5) break;
      // The event 00 08 D9 7E 02 00 17 gives address 0xD97E, length 2 and value 0x0017.
      std::uint16_t address = static_cast<std::uint16_t>(event[2] << 8 | event[3]);
      // The value has 16 bits, so at most two bytes are used even if the module sends more.
      std::size_t length = std::min<std::size_t>(event[4], 2);
      if (length == 0 || event.size() < 5 + length) break;  // a short answer holds no value
      std::uint16_t value = 0;
      for (std::size_t i = 0; i < length; ++i) value = static_cast<std::uint16_t>(value << 8 | event[5 + i]);
      platform::logInfo(platform::stringPrintf("%x = %x", address, value));
      memoryValueArrivedLocked(address, value);
      break;
    }
    case 0x09:
      // Action 5 marks the name write of changePeripheralNameMemory, which is the only one whose
      // failure is logged. A write that succeeded, of the patch or of the name, turns data
      // notifications on.
      if (session_.airPatchAction == 5 && status != 0)
        platform::logWarn("Change peripheral name fail! (-3)");
      else if (status == 0)
        setTransDataNotification(true);
      break;
    case 0x0B:
      commonEventStepLocked(status);
      break;
    default:
      break;
  }
}

// ---- Connection parameters -------------------------------------------------------------------

std::optional<Error> ISBLEDataPath::setMaxConnectionIntervalConnectionTimeoutConnectionLatency(
    std::uint16_t interval, std::uint16_t timeout, std::uint16_t latency) {
  Section s(*this);
  auto fail = [](const char* text, long code) { return Error{text, code, {}}; };
  // Every check returns before anything is changed or sent. Status 1 in the backup marks an update
  // whose confirmation has not been read yet.
  if (session_.backupConnectionParameter.status == 1) return fail("Last operation does not complete yet!", -1);
  if (!connectionParameterChar_) return fail("Can't get the characteristic!", -1);
  // Both ends are allowed: 20 and 2000 for the interval, 500 and 6000 for the timeout. The timeout
  // must also be at least three times the interval, so an interval of 200 needs 600 or more.
  if (interval < 20) return fail("Max Connection Interval must not be less than 20 ms!", -1);
  if (interval > 2000) return fail("Max Connection Interval must be less than 2000 ms!", -2);
  if (timeout < 500) return fail("Connection Timeout must not be less than 500 ms!", -3);
  if (timeout > 6000) return fail("Connection Timeout must be less than 6000 ms!", -4);
  if (timeout < 3u * interval)
    return fail("Connection Timeout must greater than three times Max Connection Interval!", -4);

  // 0xFF means that no backup has been taken yet. It is kept, because
  // connectionParameterValueArrived stores the next record as the backup only while it sees that
  // status.
  if (session_.backupConnectionParameter.status != 0xFF) session_.backupConnectionParameter.status = 1;
  CONNECTION_PARAMETER_FORMAT p;
  p.status = 0xFF;
  p.minInterval = 8;
  // Bluetooth counts intervals in units of 1.25 ms, and adding 0.5 rounds to the nearest unit: 20
  // ms gives 16, 21 ms gives 17. The check after it keeps rounding from going past 2000 ms.
  auto maxInterval = static_cast<std::uint16_t>(interval / 1.25 + 0.5);
  if (maxInterval * 1.25 > 2000) maxInterval -= 1;
  p.maxInterval = maxInterval;
  // Looks for the largest latency, from 4 down, at which the timeout still covers three times the
  // stretched interval. For interval 100 and timeout 1000, 4 would need 1500 and 3 would need
  // 1200, but 2 needs 900 and is taken. The stop at 0 keeps the unsigned k from wrapping.
  unsigned k = 4;
  for (;; --k) {
    if ((k + 1) * interval <= 2000u && timeout >= 3u * (k + 1) * interval) break;
    if (k == 0) break;
  }
  // The caller's latency is an upper wish only; it is lowered without an error when the timing
  // does not allow it.
  p.latency = static_cast<std::uint16_t>(std::min<unsigned>(k, latency));
  // The timeout is sent in units of 10 ms, so 500 becomes 50.
  p.connectionTimeout = static_cast<std::uint16_t>(timeout / 10);
  session_.connectionParameter = p;
  if (peripheral_)
    peripheral_->writeValueForCharacteristicType(p.encode(), connectionParameterChar_, WriteType::WithResponse);
  // Step 1 makes connectionParameterValueArrived treat the records read from now on as the outcome
  // of this request.
  session_.updateConnectionParameterStep = 1;
  checkConnectionParameterStatus();
  return std::nullopt;
}

void ISBLEDataPath::readConnectionParameters() {
  std::lock_guard lk(*lock_);
  if (peripheral_ && connectionParameterChar_) peripheral_->readValueForCharacteristic(connectionParameterChar_);
}

void ISBLEDataPath::scheduleParameterReadLocked() {
  // The timer belongs to the calling thread's run loop, and the read happens only if that loop
  // turns. The loop and timer are remembered so that the destructor can cancel them.
  auto loop = platform::RunLoop::currentShared();
  std::weak_ptr<ISDataPath> weak = weak_from_this();
  parameterReadLoop_ = loop;
  parameterReadTimer_ = loop->addTimer(kParameterReadDelay, [weak] {
    if (auto self = std::static_pointer_cast<ISBLEDataPath>(weak.lock())) self->readConnectionParameters();
  });
}

void ISBLEDataPath::checkConnectionParameterStatus() {
  std::lock_guard lk(*lock_);
  scheduleParameterReadLocked();
}

void ISBLEDataPath::checkIsAllowUpdateConnectionParameter() {
  Section s(*this);
  session_.updateConnectionParameterStep = 0;
  // The read is requested before the write, so that a path without a backup can record the
  // parameters it had. Any error of the request that follows is discarded, and the caller gets no
  // result.
  readConnectionParameters();
  (void)setMaxConnectionIntervalConnectionTimeoutConnectionLatency(20, 500, 0);
}

CONNECTION_PARAMETER_FORMAT ISBLEDataPath::retrieveBackupConnectionParameter() const {
  std::lock_guard lk(*lock_);
  return session_.backupConnectionParameter;
}

bool ISBLEDataPath::compareBackupConnectionParameter(const CONNECTION_PARAMETER_FORMAT& record) const {
  std::lock_guard lk(*lock_);
  return record == session_.backupConnectionParameter;
}

void ISBLEDataPath::updateBackupConnectionParameter(const CONNECTION_PARAMETER_FORMAT& record) {
  std::lock_guard lk(*lock_);
  // The status stored here steers later calls: 0xFF makes the next record read the new backup, and
  // 1 makes further parameter requests fail as unfinished.
  session_.backupConnectionParameter = record;
}

void ISBLEDataPath::connectionParameterValueArrived(const Bytes& value) {
  Section s(*this);
  auto record = CONNECTION_PARAMETER_FORMAT::decode(value);
  if (!record) return;  // not a 9-byte record
  // The first record only fills the backup, even with an update under way; it is not judged as
  // that update's result.
  if (session_.backupConnectionParameter.status == 0xFF) {
    session_.backupConnectionParameter = *record;
    return;
  }
  if (session_.updateConnectionParameterStep != 1) return;
  // A nonzero status means that the module has not settled on the parameters, so it is asked again
  // after the delay.
  if (record->status != 0) {
    scheduleParameterReadLocked();
    return;
  }
  // Ends the update, so that new requests are accepted again. The record's status is 0 here as
  // well, so the comparison turns on the intervals, latency and timeout.
  session_.backupConnectionParameter.status = 0;
  if (!compareBackupConnectionParameter(*record)) {
    session_.backupConnectionParameter = *record;
    session_.isPatch = true;
  }
}

// ---- Name change -----------------------------------------------------------------------------

void ISBLEDataPath::changePeripheralName(const std::string& name) {
  Section s(*this);
  if (!airPatchChar_) return;
  if (!session_.vendorMPEnable) {
    sendVendorMPEnable();
    // The name change waits for the MP enable answer and then starts over from the top.
    // sendVendorMPEnable has set the flag by then, so the second pass goes on to the command.
    session_.queuedTask.push_back([this, name] { changePeripheralName(name); });
    return;
  }
  auto bytes = nameBytes(name);
  Bytes command{0x0B, 0x00, 0x0B, 0x10};
  command.insert(command.end(), bytes.begin(), bytes.end());
  writeAirPatchLocked(command);
  std::size_t used = 0;
  while (used < 16 && bytes[used] != 0) ++used;
  // The local copy is padded with spaces where the command carries zeros: for the name AB the
  // module gets two letters and 14 zero bytes.
  session_.deviceName.fill(' ');
  for (std::size_t i = 0; i < used; ++i) session_.deviceName[i] = static_cast<char>(bytes[i]);
  // Set together with the queued task: a successful answer with code 0x0B is passed on only while
  // the action is 1, and it then runs the memory write queued here.
  session_.airPatchAction = 1;
  session_.queuedTask.push_back([this, name] { changePeripheralNameMemory(name); });
}

void ISBLEDataPath::changePeripheralNameMemory(const std::string& name) {
  Section s(*this);
  if (!airPatchChar_) return;
  if (!session_.vendorMPEnable) sendVendorMPEnable();
  auto bytes = nameBytes(name);
  // Same layout as in writeMemoryValueLengthData: address 0x4E0B, high byte first, then the length
  // 0x10 for the 16 name bytes.
  Bytes command{0x09, 0x4E, 0x0B, 0x10};
  command.insert(command.end(), bytes.begin(), bytes.end());
  writeAirPatchLocked(command);
  // Lets updateAirPatchEvent tell this write's failure from that of the patch write, which uses
  // the same code.
  session_.airPatchAction = 5;
}

// ---- Accessors ---------------------------------------------------------------------------------

#define SR_LOCKED_GETTER(type, name, expr) \
  type ISBLEDataPath::name() const {       \
    std::lock_guard lk(*lock_);            \
    return expr;                           \
  }
// Each getter returns a copy made under the lock, which may be out of date by the time the caller
// looks at it. writeBufferLength still includes a chunk that is out but not yet completed.
SR_LOCKED_GETTER(PeripheralPtr, peripheral, peripheral_)
SR_LOCKED_GETTER(std::optional<std::string>, advName, advName_)
SR_LOCKED_GETTER(bool, connecting, connecting_)
SR_LOCKED_GETTER(bool, canSendData, canSendData_)
SR_LOCKED_GETTER(bool, vendorMPEnable, session_.vendorMPEnable)
SR_LOCKED_GETTER(bool, isPatch, session_.isPatch)
SR_LOCKED_GETTER(std::int16_t, airPatchAction, session_.airPatchAction)
SR_LOCKED_GETTER(std::int32_t, updateConnectionParameterStep, session_.updateConnectionParameterStep)
SR_LOCKED_GETTER(CONNECTION_PARAMETER_FORMAT, connectionParameter, session_.connectionParameter)
SR_LOCKED_GETTER(CONNECTION_PARAMETER_FORMAT, backupConnectionParameter, session_.backupConnectionParameter)
SR_LOCKED_GETTER(std::string, deviceName, std::string(session_.deviceName.begin(), session_.deviceName.end()))
SR_LOCKED_GETTER(std::size_t, writeBufferLength, session_.writeData ? session_.writeData->size() : 0)
SR_LOCKED_GETTER(CharacteristicPtr, transparentDataWriteChar, transparentDataWriteChar_)
SR_LOCKED_GETTER(CharacteristicPtr, transparentDataReadChar, transparentDataReadChar_)
SR_LOCKED_GETTER(CharacteristicPtr, airPatchChar, airPatchChar_)
SR_LOCKED_GETTER(CharacteristicPtr, connectionParameterChar, connectionParameterChar_)
SR_LOCKED_GETTER(std::optional<std::string>, hardwareRevision, hardwareRevision_)
SR_LOCKED_GETTER(std::optional<std::string>, firmwareRevision, firmwareRevision_)
SR_LOCKED_GETTER(std::optional<std::string>, manufacturer, manufacturer_)
SR_LOCKED_GETTER(std::optional<std::string>, modelNumber, modelNumber_)
SR_LOCKED_GETTER(std::optional<std::string>, serialNumber, serialNumber_)
#undef SR_LOCKED_GETTER

ISBLEDataPath::SavedSession ISBLEDataPath::saveSession() const {
  // Session and transmit are copied under one hold of the lock, so that buffer and credits match.
  // Queued tasks in the copy point to this path, so it may be restored only into the same one.
  std::lock_guard lk(*lock_);
  return {session_, *transmit_};
}

void ISBLEDataPath::restoreSession(const SavedSession& saved) {
  std::lock_guard lk(*lock_);
  session_ = saved.state;
  *transmit_ = saved.transmit;
  // A saved session may say that a retry is pending although no timer stands behind it, and that
  // would block every later retry. The new generation also disarms a timer left from before the
  // restore.
  cancelRetryLocked();
}

void ISBLEDataPath::setConnecting(bool on) {
  std::lock_guard lk(*lock_);
  connecting_ = on;
}

void ISBLEDataPath::setCanSendData(bool on) {
  std::lock_guard lk(*lock_);
  // Outside direct-write mode writeData accepts data only while this is on.
  canSendData_ = on;
}

}  // namespace sr
