// External Accessory: the accessory manager with its connect and disconnect
// notifications, accessories, and sessions whose input and output streams
// report their events on a run loop.
//
// Notifications: AccessoryManager posts kAccessoryDidConnectNotification and
// kAccessoryDidDisconnectNotification on platform::NotificationCenter's
// default center, on the main thread, while at least one client has called
// registerForLocalNotifications(). The notification's object is the
// std::shared_ptr<Accessory> (the accessory key's entry).
//
// Streams: events (OpenCompleted, HasBytesAvailable, HasSpaceAvailable,
// ErrorOccurred, EndEncountered) reach the delegate on the run loop the stream
// is scheduled in, never inside the call that caused them; a stream that is
// not scheduled, closed, or whose session or delegate is gone reports nothing.
// HasSpaceAvailable follows open and then each write once there is room again
// (back-pressure: write() accepts only what fits).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/bluetooth/accessory_backend.h"
#include "platform/bluetooth/error.h"
#include "platform/bluetooth/weak_target.h"
#include "platform/run_loop.h"

namespace platform::ea {

using ble::OptionalError;
using ble::WeakRef;
using ble::WeakTarget;

inline constexpr const char* kAccessoryDidConnectNotification = "EAAccessoryDidConnectNotification";
inline constexpr const char* kAccessoryDidDisconnectNotification =
    "EAAccessoryDidDisconnectNotification";
// The setting listing the accessory protocols the application declares
// (an array of texts); the DC link uses its last entry.
inline constexpr const char* kSupportedProtocolsSetting = "UISupportedExternalAccessoryProtocols";
// Its embedded default: the protocol of the DC split-type reader accessory.
inline constexpr const char* kDefaultDcReaderProtocol = "com.ruv.dcreader";

// The declared protocols (the setting, or its default when unset); an empty
// list when the setting holds no array.
std::vector<std::string> supportedExternalAccessoryProtocols();

class Accessory {
 public:
  explicit Accessory(AccessoryInfo info) : info_(std::move(info)) {}
  unsigned connectionID() const { return info_.connectionID; }
  const std::string& name() const { return info_.name; }
  const std::string& manufacturer() const { return info_.manufacturer; }
  const std::string& modelNumber() const { return info_.modelNumber; }
  const std::string& serialNumber() const { return info_.serialNumber; }
  const std::string& firmwareRevision() const { return info_.firmwareRevision; }
  const std::string& hardwareRevision() const { return info_.hardwareRevision; }
  const std::vector<std::string>& protocolStrings() const { return info_.protocolStrings; }
  bool isConnected() const;

 private:
  friend class AccessoryManager;
  AccessoryInfo info_;
  mutable std::mutex mu_;
  bool connected_ = true;
};
using AccessoryPtr = std::shared_ptr<Accessory>;

class AccessoryManager {
 public:
  static AccessoryManager& sharedAccessoryManager();

  // Accessories connected now (as last reported on the main thread).
  std::vector<AccessoryPtr> connectedAccessories() const;
  void registerForLocalNotifications();
  void unregisterForLocalNotifications();

  // Switches to another backend (tests, application set-up); forgets the
  // accessories of the previous one without notifications. nullptr: the
  // default backend.
  void useBackend(std::shared_ptr<Backend> backend);
  std::shared_ptr<Backend> backend() const;

  struct Core;  // internal

 private:
  AccessoryManager();
  std::shared_ptr<Core> core_;
};

enum class StreamEvent : unsigned {
  None = 0,
  OpenCompleted = 1,
  HasBytesAvailable = 2,
  HasSpaceAvailable = 4,
  ErrorOccurred = 8,
  EndEncountered = 16,
};

enum class StreamStatus : int {
  NotOpen = 0,
  Opening = 1,
  Open = 2,
  Reading = 3,
  Writing = 4,
  AtEnd = 5,
  Closed = 6,
  Error = 7,
};

class Stream;
class StreamDelegate : public WeakTarget {
 public:
  virtual void streamHandleEvent(Stream& stream, StreamEvent event) = 0;
};

class Stream {
 public:
  virtual ~Stream() = default;
  void open();
  void close();
  void setDelegate(StreamDelegate* delegate);
  StreamDelegate* delegate() const;
  // Events are delivered on this loop (one loop at a time).
  void scheduleInRunLoop(RunLoop& loop);
  void removeFromRunLoop(RunLoop& loop);
  StreamStatus streamStatus() const;
  OptionalError streamError() const;

  struct Core;  // internal, shared by the session's two streams

 protected:
  Stream(std::shared_ptr<Core> core, bool input) : core_(std::move(core)), input_(input) {}
  std::shared_ptr<Core> core_;
  bool input_;
};

class InputStream : public Stream {
 public:
  // Copies up to maxLength bytes; answers how many, 0 when none (or at end),
  // -1 after an error or when not open.
  long read(std::uint8_t* buffer, std::size_t maxLength);
  bool hasBytesAvailable() const;
  explicit InputStream(std::shared_ptr<Core> core) : Stream(std::move(core), true) {}
};

class OutputStream : public Stream {
 public:
  // Writes what fits; answers how many bytes were taken (0: no room now),
  // -1 after an error or when not open.
  long write(const std::uint8_t* data, std::size_t length);
  bool hasSpaceAvailable() const;
  explicit OutputStream(std::shared_ptr<Core> core) : Stream(std::move(core), false) {}
};

class Session {
 public:
  // nullptr when the accessory is not connected, does not speak the protocol,
  // or already has a session for it.
  static std::shared_ptr<Session> create(const AccessoryPtr& accessory, const std::string& protocol);
  ~Session();  // closes the channel

  const AccessoryPtr& accessory() const { return accessory_; }
  const std::string& protocolString() const { return protocol_; }
  InputStream& inputStream() { return *input_; }
  OutputStream& outputStream() { return *output_; }

 private:
  Session() = default;
  AccessoryPtr accessory_;
  std::string protocol_;
  std::shared_ptr<Stream::Core> core_;
  std::unique_ptr<InputStream> input_;
  std::unique_ptr<OutputStream> output_;
};

}  // namespace platform::ea
