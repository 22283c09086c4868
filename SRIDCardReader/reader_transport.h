// What the reader command protocol needs of the transparent-UART transport
// (the central and its data paths), as an interface: the protocol is built
// and tested against it, and the transport's central is bound to it by an
// adapter (isc_reader_transport.h).
//
// The transport answers nothing synchronously except a write failure, which
// may be reported inside writeData on the writing thread; every other report
// arrives later on the transport's callback queue (the main queue).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "SRIDCardReader/bytes.h"
#include "platform/bluetooth/central_manager.h"
#include "platform/bluetooth/peripheral.h"

namespace sr {

// One reader as the transport lists it (a data path).
class ReaderPath {
 public:
  virtual ~ReaderPath() = default;
  // The peripheral's advertised/GATT name; empty when it has none.
  virtual std::string name() const = 0;
};
using ReaderPathPtr = std::shared_ptr<ReaderPath>;
using ReaderPathList = std::vector<ReaderPathPtr>;

// The transport's reports (ISControlManagerDelegate and ISControlManagerDeviceList).
class ReaderTransportDelegate {
 public:
  virtual ~ReaderTransportDelegate() = default;
  virtual void accessoryDidDisconnect(const ReaderPathPtr& path) = 0;
  virtual void accessoryDidReadDataData(const ReaderPathPtr& path, const Bytes& data) = 0;
  virtual void accessoryDidFailToWriteDataError(const ReaderPathPtr& path,
                                                const std::string& error) = 0;
  virtual void readConnected(const ReaderPathPtr& path) = 0;
  virtual void didGetDeviceListAndConnected(const ReaderPathList& devices,
                                            const ReaderPathList& connected) = 0;
};

class ReaderTransport {
 public:
  virtual ~ReaderTransport() = default;
  // Data delegate and device-list delegate (setDelegate: and setDeviceList:).
  virtual void setDelegate(ReaderTransportDelegate* delegate) = 0;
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
