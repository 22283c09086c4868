// The link devices: BlueToothDevV4 (Bluetooth LE, transparent-UART service)
// and BlueToothDevV2 (External Accessory session).
#include <stdexcept>

#include "SYDIDCardReader/dc_link_manager.h"
#include "platform/log.h"

using namespace platform;

namespace dclink {
DCError toDCError(const ble::Error& e) { return DCError{static_cast<int>(e.code), e.domain}; }
}  // namespace dclink

// The base version accepts nothing: it logs and throws std::logic_error, so a link type has to
// override it, as both devices below do.
void BlueToothDev::sendData(const LinkBytes&) {
  logError("no implemention");
  throw std::logic_error("no implemention");
}

// ---- Bluetooth LE ---------------------------------------------------------------

BlueToothDevV4::BlueToothDevV4(ble::PeripheralPtr peripheral, DCLinkManager* manager)
    : BlueToothDev(kTypeBLE, manager), peripheral_(std::move(peripheral)) {}

// An empty result means either no peripheral or a peripheral that reports no name; the two cases
// look the same to the caller.
std::string BlueToothDevV4::name() const { return peripheral_ ? peripheral_->name().value_or("") : ""; }

std::string BlueToothDevV4::uuid() const { return peripheral_ ? peripheral_->identifierString() : ""; }

// Returns without sending or reporting anything while the write characteristic is not known.
// Success here means only that the write was handed over; its outcome arrives in the didWriteValue
// callback below.
void BlueToothDevV4::sendData(const LinkBytes& data) {
  if (!writeCharacteristic_ || !peripheral_) return;
  const auto props = writeCharacteristic_->properties();
  // The write type follows the characteristic's own properties: either of the two bits selects a
  // write without response, and only when both are clear is a response requested.
  const bool unacknowledged = (props & (ble::kPropertyWriteWithoutResponse | ble::kPropertyNotify)) != 0;
  peripheral_->writeValueForCharacteristicType(
      data, writeCharacteristic_, unacknowledged ? ble::WriteType::WithoutResponse : ble::WriteType::WithResponse);
}

// Common failure path of the Bluetooth LE callbacks. The state changes and the characteristics are
// dropped before the manager is told, so code run from reportConnected already sees a failed link.
// The manager gets a pointer to a local, valid only during that call.
void BlueToothDevV4::failWith(const ble::Error& error) {
  state_ = kStateFailed;
  dropCharacteristics();
  const DCError e = dclink::toDCError(error);
  if (manager_) manager_->reportConnected(*this, &e);
}

// First stage of the setup: characteristics are requested for each service found, and each answer
// arrives in a separate call of the next callback, which does the filtering by UUID.
void BlueToothDevV4::peripheralDidDiscoverServices(const ble::PeripheralPtr& p, const ble::OptionalError& error) {
  if (error) return failWith(*error);
  for (const auto& s : p->services()) {
    logInfo("[CBController] Service found with UUID: " + s->uuid().toString());
    p->discoverCharacteristicsForService({}, s);
  }
}

// Second stage: the link counts as connected only once the UART service has yielded both
// characteristics. The error test precedes the service test, so a failed discovery on another
// service fails the link too, while a successful one is ignored.
void BlueToothDevV4::peripheralDidDiscoverCharacteristicsForServiceError(const ble::PeripheralPtr& p,
                                                                         const ble::ServicePtr& service,
                                                                         const ble::OptionalError& error) {
  if (error) return failWith(*error);
  if (!service || service->uuid() != ble::uart::kService) return;
  for (const auto& c : service->characteristics()) {
    if (c->uuid() == ble::uart::kNotifyCharacteristic) {
      readCharacteristic_ = c;
      // Without this subscription the peripheral would not push its data, and no received bytes
      // would reach the value callback.
      p->setNotifyValueForCharacteristic(true, c);
    } else if (c->uuid() == ble::uart::kWriteCharacteristic) {
      writeCharacteristic_ = c;
    }
  }
  if (readCharacteristic_ && writeCharacteristic_) {
    state_ = kStateConnected;
    if (manager_) manager_->reportConnected(*this, nullptr);
    return;
  }
  state_ = kStateFailed;
  dropCharacteristics();
  // A missing characteristic brings no Bluetooth error to convert, so the failure gets a code and
  // domain of its own.
  const DCError e{100, dclink::kNoCharacteristicsDomain};
  if (manager_) manager_->reportConnected(*this, &e);
}

void BlueToothDevV4::peripheralDidUpdateValueForCharacteristicError(const ble::PeripheralPtr&,
                                                                    const ble::CharacteristicPtr& c,
                                                                    const ble::OptionalError& error) {
  if (error) {
    // Only an error on the subscribed characteristic fails the link, and the state test keeps a
    // link that has already failed from being reported again.
    if (c && c == readCharacteristic_ && state_ != kStateFailed) failWith(*error);
    return;
  }
  if (!c) return;
  const LinkBytes value = c->value();
  if (delegate_) delegate_->dcLinkDevDidDataRecv(*this, value);
}

void BlueToothDevV4::peripheralDidWriteValueForCharacteristicError(const ble::PeripheralPtr&,
                                                                   const ble::CharacteristicPtr& c,
                                                                   const ble::OptionalError& error) {
  logDebug("didWriteValueForCharacteristic");
  // The link failure is handled before the delegate is told, so on a write characteristic error
  // the manager hears first and the delegate then gets the same error as a send result.
  if (error && c && c == writeCharacteristic_ && state_ != kStateFailed) failWith(*error);
  if (delegate_) {
    if (error) {
      const DCError e = dclink::toDCError(*error);
      delegate_->dcLinkDevDidDataSend(*this, &e);
    } else {
      delegate_->dcLinkDevDidDataSend(*this, nullptr);
    }
  }
}

// Success needs no action, because the link was reported connected as soon as both characteristics
// were found. A refused subscription therefore turns up here as a later failure.
void BlueToothDevV4::peripheralDidUpdateNotificationStateForCharacteristicError(
    const ble::PeripheralPtr&, const ble::CharacteristicPtr& c, const ble::OptionalError& error) {
  if (error && c && c == readCharacteristic_ && state_ != kStateFailed) failWith(*error);
}

// ---- External Accessory -----------------------------------------------------------

BlueToothDevV2::BlueToothDevV2(ea::AccessoryPtr accessory, DCLinkManager* manager)
    : BlueToothDev(kTypeAccessory, manager), accessory_(std::move(accessory)) {}

std::string BlueToothDevV2::name() const { return accessory_ ? accessory_->name() : ""; }

std::string BlueToothDevV2::uuid() const { return accessory_ ? accessory_->serialNumber() : ""; }

// The delegate is set and the stream scheduled before open, so that the open event has a receiver.
// The loop is kept because closeSession must take the streams off the same one; it has to be owned
// by a shared_ptr for shared_from_this to work.
void BlueToothDevV2::openStreams(std::shared_ptr<ea::Session> s, RunLoop& loop) {
  session_ = std::move(s);
  loop_ = loop.shared_from_this();
  for (ea::Stream* st : {static_cast<ea::Stream*>(&session_->inputStream()),
                         static_cast<ea::Stream*>(&session_->outputStream())}) {
    st->setDelegate(this);
    st->scheduleInRunLoop(loop);
    st->open();
  }
}

// Undoes openStreams. The delegate is cleared first so that closing sends no further events here,
// and the reset session makes a second call, late events and running read or write loops stop.
void BlueToothDevV2::closeSession() {
  if (!session_) return;
  for (ea::Stream* s : {static_cast<ea::Stream*>(&session_->inputStream()),
                        static_cast<ea::Stream*>(&session_->outputStream())}) {
    s->setDelegate(nullptr);
    if (loop_) s->removeFromRunLoop(*loop_);
    s->close();
  }
  session_.reset();
}

// Queues the bytes and writes what the stream will take now. The limit is tested before anything
// is added, so data is queued whole or not at all; a total of exactly kMaxPendingWrite still fits,
// one byte more fails the link.
void BlueToothDevV2::sendData(const LinkBytes& data) {
  if (writeDatas_.size() + data.size() > kMaxPendingWrite) {
    logWarn("BlueToothDevV2: " + std::to_string(writeDatas_.size() + data.size()) +
            " bytes would wait for the accessory; the link is failed");
    streamFailed(DCError{dclink::kWriteOverflowCode, dclink::kWriteOverflowDomain});
    return;
  }
  writeDatas_.insert(writeDatas_.end(), data.begin(), data.end());
  // A stream that already has room may raise no new space event, so writing has to be started from
  // here.
  if (session_ && session_->outputStream().hasSpaceAvailable()) writePending();
}

void BlueToothDevV2::writePending() {
  if (!session_) return;
  // A failure below reports to the manager, which may let go of this device; the extra reference
  // keeps it alive until the method returns.
  auto keep = shared_from_this();
  while (session_ && !writeDatas_.empty() && session_->outputStream().hasSpaceAvailable()) {
    // With 10000 bytes waiting and a stream that takes all it is offered, the rounds write 4096,
    // 4096 and 1808 bytes.
    const std::size_t n = std::min<std::size_t>(writeDatas_.size(), 4096);
    std::vector<std::uint8_t> chunk(writeDatas_.begin(), writeDatas_.begin() + static_cast<long>(n));
    const long written = session_->outputStream().write(chunk.data(), chunk.size());
    if (written < 0) {
      auto err = session_->outputStream().streamError();
      streamFailed(err ? dclink::toDCError(*err) : DCError{-1, "stream write failed"});
      return;
    }
    // Nothing was accepted, so the bytes stay queued for the next space event instead of being
    // retried in a loop.
    if (written == 0) return;
    // A write may be partial: if 1000 of 4096 bytes are taken, only those leave the queue and the
    // next chunk starts at the 1001st.
    writeDatas_.erase(writeDatas_.begin(), writeDatas_.begin() + written);
  }
}

// Only the first failure counts. The state is set before closing and reporting, so a further
// failure raised meanwhile returns at once.
void BlueToothDevV2::streamFailed(const DCError& error) {
  if (state_ == kStateFailed) return;
  state_ = kStateFailed;
  closeSession();
  if (manager_) manager_->reportStreamFailed(*this, error);
}

void BlueToothDevV2::streamHandleEvent(ea::Stream& stream, ea::StreamEvent event) {
  if (!session_) return;
  auto keep = shared_from_this();
  const bool isInput = &stream == &session_->inputStream();
  switch (event) {
    case ea::StreamEvent::OpenCompleted:
      // Each stream reports its own opening. The first event usually finds the other stream not
      // yet open and does nothing; the state test stops a second report once connected.
      if (session_->inputStream().streamStatus() == ea::StreamStatus::Open &&
          session_->outputStream().streamStatus() == ea::StreamStatus::Open && state_ != kStateConnected) {
        state_ = kStateConnected;
        if (manager_) manager_->reportConnected(*this, nullptr);
      }
      break;
    case ea::StreamEvent::HasBytesAvailable: {
      if (!isInput) break;
      std::uint8_t buf[kReadChunk];
      // The session is tested again each round because the delegate, called inside the loop, may
      // have closed it.
      while (session_ && session_->inputStream().hasBytesAvailable()) {
        const long n = session_->inputStream().read(buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
          auto err = session_->inputStream().streamError();
          streamFailed(err ? dclink::toDCError(*err) : DCError{-1, "stream read failed"});
          return;
        }
        if (delegate_) delegate_->dcLinkDevDidDataRecv(*this, LinkBytes(buf, buf + n));
      }
      break;
    }
    case ea::StreamEvent::HasSpaceAvailable:
      if (!isInput) writePending();
      break;
    case ea::StreamEvent::ErrorOccurred: {
      auto err = stream.streamError();
      streamFailed(err ? dclink::toDCError(*err) : DCError{-1, "stream error"});
      break;
    }
    default:
      break;  // end of stream: ignored
  }
}
