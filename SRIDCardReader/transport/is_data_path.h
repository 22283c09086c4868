// The data path of the SR transport: one object per reader peripheral, which
// owns a write buffer and a read buffer and reports to its owner (the
// transparent-UART central) through ISDataPathDelegate. ISDataPath is the
// abstract base; ISBLEDataPath (is_ble_data_path.h) is the Bluetooth LE one.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "SRIDCardReader/codec/bytes.h"
#include "platform/bluetooth/error.h"
#include "platform/bluetooth/weak_target.h"

namespace sr {

using Error = platform::ble::Error;

class ISDataPath;
using ISDataPathPtr = std::shared_ptr<ISDataPath>;

// What a data path reports to its owner. A data path never holds its own lock
// while it calls these, so the owner may call back into it (readData) and may
// take locks of its own. The Bluetooth LE data path makes these calls on the
// queue of the central that owns its peripheral, in order, never inside a
// writeData call made on another thread.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
class ISDataPathDelegate : public platform::ble::WeakTarget {
 public:
  // New bytes are in the read buffer.
  virtual void dataReceived(const ISDataPathPtr& dataPath) = 0;
  // The session was closed.
  virtual void accessoryDidDisconnect(const ISDataPathPtr& dataPath) = 0;
  // Bytes confirmed so far for the current write; complete when nothing of it is left.
  virtual void accessoryDidWriteDataBytesComplete(const ISDataPathPtr& dataPath, int bytes,
                                                  bool complete) = 0;
  // A write could not be made or failed.
  virtual void accessoryDidFailToWriteDataError(const ISDataPathPtr& dataPath, const Error& error) = 0;
  // The reader is ready for commands (may come more than once per connection).
  virtual void readConnected(const ISDataPathPtr& dataPath) = 0;
  // Declared, never sent.
  virtual void accessoryError() {}
};
#pragma GCC diagnostic pop

class ISDataPath : public std::enable_shared_from_this<ISDataPath> {
 public:
  ISDataPath() = default;
  virtual ~ISDataPath() = default;
  ISDataPath(const ISDataPath&) = delete;
  ISDataPath& operator=(const ISDataPath&) = delete;

  // Held without ownership.
  ISDataPathDelegate* delegate() const {
    std::lock_guard lk(delegateMu_);
    return delegate_.get();
  }
  virtual void setDelegate(ISDataPathDelegate* delegate) {
    std::lock_guard lk(delegateMu_);
    delegate_ = delegate;
  }

  virtual bool openSession() { return true; }
  virtual void closeSession() {}
  // Removes and answers the first n bytes of the read buffer when it holds at
  // least n, else nullopt.
  virtual std::optional<Bytes> readData(std::size_t n) {
    (void)n;
    return std::nullopt;
  }
  // Queues and sends a block (nullopt: a retry of what is buffered).
  virtual void writeData(const std::optional<Bytes>& data) { (void)data; }
  virtual void cancelWriteData() {}
  virtual unsigned readBytesAvailable() { return 0; }

  virtual std::optional<std::string> name() const { return name_; }
  virtual std::optional<std::string> hardwareRevision() const { return hardwareRevision_; }
  virtual std::optional<std::string> firmwareRevision() const { return firmwareRevision_; }
  virtual std::optional<std::string> manufacturer() const { return manufacturer_; }
  virtual std::optional<std::string> modelNumber() const { return modelNumber_; }
  virtual std::optional<std::string> serialNumber() const { return serialNumber_; }

 protected:
  virtual void internalInit() {}
  platform::ble::WeakRef<ISDataPathDelegate> delegateRef() const {
    std::lock_guard lk(delegateMu_);
    return delegate_;
  }

 private:
  mutable std::mutex delegateMu_;
  platform::ble::WeakRef<ISDataPathDelegate> delegate_;
  std::optional<std::string> name_, hardwareRevision_, firmwareRevision_, manufacturer_,
      modelNumber_, serialNumber_;
};

}  // namespace sr
