// What the reader command protocol needs of the transparent-UART transport
// (the central and its data paths), as an interface: the protocol is built
// and tested against it; iscReaderTransport() binds it to the process-wide
// ISControlManager. Reports come back through ISControlManagerDelegate and
// ISControlManagerDeviceList.
//
// The transport answers nothing synchronously except a write failure, which
// may be reported inside writeData on the writing thread; every other report
// arrives later on the transport's callback queue (the main queue).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "SRIDCardReader/codec/bytes.h"
#include "SRIDCardReader/transport/is_control_manager.h"
#include "SRIDCardReader/transport/is_data_path.h"
#include "platform/bluetooth/central_manager.h"
#include "platform/bluetooth/peripheral.h"

namespace sr {

// One reader as the transport lists it: a data path.
using ReaderPath = ISDataPath;
using ReaderPathPtr = ISDataPathPtr;
using ReaderPathList = std::vector<ISDataPathPtr>;

class ReaderTransport {
 public:
  virtual ~ReaderTransport() = default;
  // Data delegate and device-list delegate (setDelegate: and setDeviceList:).
  virtual void setDelegate(ISControlManagerDelegate* delegate, ISControlManagerDeviceList* deviceList) = 0;
  // Hand-over of the caller's central and the reader's peripheral; the
  // outcome arrives as readConnected. manager may be null.
  virtual void connectBtUsingCBManager(const platform::ble::PeripheralPtr& peripheral,
                                       const std::shared_ptr<platform::ble::CentralManager>& manager) = 0;
  // Writes the bytes to every connected reader.
  virtual void writeData(const Bytes& data) = 0;
  virtual void connectDevice(const ReaderPathPtr& path) = 0;
  virtual void disconnectDevice(const ReaderPathPtr& path) = 0;
  virtual void clearList() = 0;
  virtual void stopScaning() = 0;
  virtual void scanDeviceList(int kind) = 0;
  virtual ReaderPathList connectedAccessory() const = 0;
  virtual bool isLECapableHardware() const = 0;
  // The process-wide direct-write mode flag of the data paths.
  virtual void setDirectWriteMode(bool on) = 0;
};

}  // namespace sr

namespace sr {
// The process-wide ISControlManager behind the ReaderTransport interface.
ReaderTransport& iscReaderTransport();
}  // namespace sr
