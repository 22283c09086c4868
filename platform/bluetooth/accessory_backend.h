// The link beneath the External Accessory layer. The simulated radio
// (sim/radio) is one backend; one on a real accessory transport would be
// another. The layer turns the backend's events into accessory notifications
// on the main run loop and stream events on the run loop a stream is
// scheduled in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/bluetooth/error.h"

namespace platform::ea {

using ble::Error;

struct AccessoryInfo {
  unsigned connectionID = 0;  // unique per connection; 0 is never valid
  std::string name;
  std::string manufacturer;
  std::string modelNumber;
  std::string serialNumber;
  std::string firmwareRevision;
  std::string hardwareRevision;
  std::vector<std::string> protocolStrings;
};

// Events of one open session's byte channel. Raised on any thread.
class ChannelListener {
 public:
  virtual ~ChannelListener() = default;
  virtual void bytesAvailable() = 0;  // the accessory sent bytes
  virtual void spaceAvailable() = 0;  // room for output again
  virtual void failed(const Error& error) = 0;
  virtual void ended() = 0;           // the accessory closed the session or left
};

// One session's byte channel, both directions. Thread-safe; never blocks.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual void setListener(std::weak_ptr<ChannelListener> listener) = 0;
  // Bytes from the accessory: copies up to max, answers how many (0: none now).
  virtual std::size_t read(std::uint8_t* buffer, std::size_t max) = 0;
  virtual std::size_t bytesAvailable() const = 0;
  // Bytes to the accessory: accepts what fits, answers how many (0: no room),
  // or -1 when the channel has failed or ended.
  virtual long write(const std::uint8_t* data, std::size_t size) = 0;
  virtual std::size_t spaceAvailable() const = 0;
  // Ends the session from this side.
  virtual void close() = 0;
  // False for a session whose streams never finish opening (a stuck accessory).
  virtual bool opens() const { return true; }
};

class BackendEvents {
 public:
  virtual ~BackendEvents() = default;
  virtual void accessoryConnected(const AccessoryInfo& accessory) = 0;
  virtual void accessoryDisconnected(unsigned connectionID) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual void setEvents(std::weak_ptr<BackendEvents> events) = 0;
  virtual std::vector<AccessoryInfo> connectedAccessories() = 0;
  // nullptr when the accessory is gone, does not speak the protocol, already
  // has a session for it, or refuses.
  virtual std::shared_ptr<Channel> openSession(unsigned connectionID, const std::string& protocol) = 0;
};

// The backend of the accessory manager (none: no accessories).
std::shared_ptr<Backend> defaultBackend();
void setDefaultBackend(std::shared_ptr<Backend> backend);

}  // namespace platform::ea
