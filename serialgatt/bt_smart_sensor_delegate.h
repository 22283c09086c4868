// BTSmartSensorDelegate: what SerialGATT tells its user. Every operation has an
// empty default, so a delegate overrides the ones its use of the driver reaches.
#pragma once

#include <memory>

#include "records/id2_info.h"

#include "platform/bluetooth/peripheral.h"

class BTSmartSensorDelegate {
 public:
  virtual ~BTSmartSensorDelegate() = default;
  // A reader was discovered for the first time by this driver.
  virtual void peripheralFound(const platform::ble::PeripheralPtr& peripheral) {
    (void)peripheral;
  }
  // The handshake reply arrived; true when its frame passed the check.
  virtual void recvShakeHandCallback(bool ok) { (void)ok; }
  // The card-read reply arrived: an id2 dictionary or its failure form
  // {"getIdCardInfoStatus": "-1"}.
  virtual void recvReadCardCallback(const records::TextDictionary& dictionary) { (void)dictionary; }
  // Notifications are on: the link is ready for commands.
  virtual void recvConnectCallback() {}
  // A peripheral disconnected while a reader was active.
  virtual void recvDisconnectCallback() {}
};
