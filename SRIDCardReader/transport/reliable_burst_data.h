// Credit-paced writes to the reader's Bluetooth module. The module grants
// credits in its 0x24 event on the air-patch characteristic; each credit lets
// one unacknowledged write of at most transmitSize() bytes go out. Until the
// first credit event the object is in no-credit mode: each chunk is written
// acknowledged and the next waits for the acknowledgement.
//
// Locking: the object shares its data path's recursive lock (one lock guards
// a data path and its transmit). Every operation but isReliableBurstTransmit
// holds it, and the delegate call made inside a transmit runs under it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "SRIDCardReader/codec/bytes.h"
#include "platform/bluetooth/peripheral.h"

namespace sr {

class ReliableBurstData;

class ReliableBurstDataDelegate {
 public:
  virtual ~ReliableBurstDataDelegate() = default;
  // The chunk at the head of the write buffer has gone out; the next may be sent.
  virtual void reliableBurstDataDidSendDataWithCharacteristic(
      ReliableBurstData& transmit, const platform::ble::CharacteristicPtr& characteristic) = 0;
  // Credits were granted while none was awaited: a chunk held back unsent may go.
  virtual void reliableBurstDataDidGrantCredit(ReliableBurstData& /*transmit*/) {}
};

class ReliableBurstData {
 public:
  // No-credit mode: credit holds this value until the first credit event.
  static constexpr std::uint32_t kNoCreditMode = 0x7FFFFFFF;

  // lock: the owning data path's lock (a fresh one when none is given).
  explicit ReliableBurstData(std::shared_ptr<std::recursive_mutex> lock = nullptr);

  unsigned transmitSize() const;
  bool canSendReliableBurstTransmit() const;
  bool canDisconnect() const;
  // A module event from the air-patch characteristic (only 00 24 counts).
  void decodeReliableBurstTransmitEvent(const Bytes& event);
  void enableReliableBurstTransmitAndAirPatchCharacteristic(
      const platform::ble::PeripheralPtr& peripheral,
      const platform::ble::CharacteristicPtr& airPatchCharacteristic);
  void reliableBurstTransmitWithTransparentCharacteristic(
      const Bytes& data, const platform::ble::CharacteristicPtr& transparentDataWriteChar);
  void sendVendorMPEnable();
  // Called when an acknowledged write to characteristic completed: answers YES
  // (and reports the chunk as sent) when it was this object's no-credit transmit.
  bool isReliableBurstTransmit(const platform::ble::CharacteristicPtr& characteristic);
  static const char* version() { return "1.2"; }

  ReliableBurstDataDelegate* delegate() const;
  void setDelegate(ReliableBurstDataDelegate* delegate);

  // Observation (tests, the data path's accessors).
  std::uint32_t credit() const;
  std::uint32_t maxCredit() const;
  bool haveCredit() const;
  bool sendData() const;
  bool vendorMPEnable() const;

 private:
  void resumeLocked();

  std::shared_ptr<std::recursive_mutex> lock_;
  std::uint32_t max_mtu = 20;
  std::uint32_t credit_ = kNoCreditMode;
  std::uint32_t max_credit = 0;
  platform::ble::CharacteristicPtr airPatchCharacteristic;
  platform::ble::CharacteristicPtr transparentDataWriteChar;
  platform::ble::PeripheralPtr peripheral;
  bool vendorMPEnable_ = false;
  bool sendData_ = true;
  bool haveCredit_ = true;
  ReliableBurstDataDelegate* delegate_ = nullptr;  // the owning data path
};

}  // namespace sr
