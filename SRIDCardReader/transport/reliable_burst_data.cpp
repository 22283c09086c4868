#include "SRIDCardReader/transport/reliable_burst_data.h"

namespace sr {

using platform::ble::CharacteristicPtr;
using platform::ble::PeripheralPtr;
using platform::ble::WriteType;

ReliableBurstData::ReliableBurstData(std::shared_ptr<std::recursive_mutex> lock)
    : lock_(lock ? std::move(lock) : std::make_shared<std::recursive_mutex>()) {}

unsigned ReliableBurstData::transmitSize() const {
  std::lock_guard lk(*lock_);
  return max_mtu;
}

bool ReliableBurstData::canSendReliableBurstTransmit() const {
  std::lock_guard lk(*lock_);
  if (credit_ != kNoCreditMode) return credit_ > 0;
  return sendData_;
}

bool ReliableBurstData::canDisconnect() const {
  std::lock_guard lk(*lock_);
  if (credit_ == kNoCreditMode) return true;
  return credit_ >= max_credit;
}

void ReliableBurstData::decodeReliableBurstTransmitEvent(const Bytes& event) {
  std::lock_guard lk(*lock_);
  // 00 24 MTU(2, big-endian) credits: anything shorter is not a credit event.
  if (event.size() < 5 || event[0] != 0x00 || event[1] != 0x24) return;
  unsigned mtu = event[2] * 256u + event[3];
  // An MTU below 4 would leave no payload (or wrap): the size stays as it was.
  if (mtu >= 4) max_mtu = mtu - 3;
  std::uint32_t granted = event[4];
  if (credit_ == kNoCreditMode) {
    credit_ = 0;
    max_credit = granted;
  }
  credit_ += granted;
  // Zero credits resume nothing: the burst waits for a real grant.
  if (granted == 0) return;
  if (!haveCredit_) {
    haveCredit_ = true;
    resumeLocked();
  } else if (delegate_) {
    // After a first grant of zero a chunk may wait unsent: a grant sends it.
    delegate_->reliableBurstDataDidGrantCredit(*this);
  }
}

void ReliableBurstData::resumeLocked() {
  if (transparentDataWriteChar && delegate_)
    delegate_->reliableBurstDataDidSendDataWithCharacteristic(*this, transparentDataWriteChar);
}

void ReliableBurstData::enableReliableBurstTransmitAndAirPatchCharacteristic(
    const PeripheralPtr& p, const CharacteristicPtr& airPatch) {
  std::lock_guard lk(*lock_);
  if (!airPatch) return;
  peripheral = p;
  airPatchCharacteristic = airPatch;
  if (!vendorMPEnable_) sendVendorMPEnable();
  if (peripheral) peripheral->writeValueForCharacteristicType({0x24}, airPatchCharacteristic, WriteType::WithResponse);
}

void ReliableBurstData::sendVendorMPEnable() {
  std::lock_guard lk(*lock_);
  if (!airPatchCharacteristic || !peripheral) return;
  peripheral->setNotifyValueForCharacteristic(true, airPatchCharacteristic);
  peripheral->writeValueForCharacteristicType({0x03}, airPatchCharacteristic, WriteType::WithResponse);
  vendorMPEnable_ = true;
}

void ReliableBurstData::reliableBurstTransmitWithTransparentCharacteristic(
    const Bytes& data, const CharacteristicPtr& characteristic) {
  std::lock_guard lk(*lock_);
  if (characteristic != transparentDataWriteChar) transparentDataWriteChar = characteristic;
  if (!peripheral || !transparentDataWriteChar) return;
  if (credit_ != kNoCreditMode) {
    if (credit_ == 0) return;  // never below zero: nothing goes out
    --credit_;
    peripheral->writeValueForCharacteristicType(data, transparentDataWriteChar, WriteType::WithoutResponse);
    if (credit_ > 0) {
      if (delegate_) delegate_->reliableBurstDataDidSendDataWithCharacteristic(*this, transparentDataWriteChar);
    } else {
      haveCredit_ = false;  // the chunk stays at the head until the next grant
    }
    return;
  }
  peripheral->writeValueForCharacteristicType(data, transparentDataWriteChar, WriteType::WithResponse);
  sendData_ = false;
}

bool ReliableBurstData::isReliableBurstTransmit(const CharacteristicPtr& characteristic) {
  std::lock_guard lk(*lock_);
  if (transparentDataWriteChar && !sendData_ && characteristic == transparentDataWriteChar) {
    // The write is done before the next chunk goes out: that chunk's own
    // transmit marks it outstanding again, so its completion is known as a
    // transmit too.
    sendData_ = true;
    if (delegate_) delegate_->reliableBurstDataDidSendDataWithCharacteristic(*this, transparentDataWriteChar);
    return true;
  }
  return false;
}

ReliableBurstDataDelegate* ReliableBurstData::delegate() const {
  std::lock_guard lk(*lock_);
  return delegate_;
}
void ReliableBurstData::setDelegate(ReliableBurstDataDelegate* delegate) {
  std::lock_guard lk(*lock_);
  delegate_ = delegate;
}

std::uint32_t ReliableBurstData::credit() const {
  std::lock_guard lk(*lock_);
  return credit_;
}
std::uint32_t ReliableBurstData::maxCredit() const {
  std::lock_guard lk(*lock_);
  return max_credit;
}
bool ReliableBurstData::haveCredit() const {
  std::lock_guard lk(*lock_);
  return haveCredit_;
}
bool ReliableBurstData::sendData() const {
  std::lock_guard lk(*lock_);
  return sendData_;
}
bool ReliableBurstData::vendorMPEnable() const {
  std::lock_guard lk(*lock_);
  return vendorMPEnable_;
}

}  // namespace sr
