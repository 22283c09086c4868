// A virtual External Accessory on the simulated radio: its identity and
// protocols, what it does with the bytes the application writes (override
// onBytesFromApp or set a handler), bytes it sends, and scripted faults:
// refused sessions, stream errors, end of stream and a small output space
// (back-pressure on the application's output stream).
//
// Handlers run on the radio's run loop; the public methods are thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/bluetooth/accessory_backend.h"
#include "platform/bluetooth/error.h"
#include "platform/clock.h"

namespace sim::radio {

class SimRadio;
class SimChannel;

struct AccessoryConfig {
  std::string name;
  std::string manufacturer;
  std::string modelNumber;
  std::string serialNumber;
  std::string firmwareRevision;
  std::string hardwareRevision;
  std::vector<std::string> protocolStrings;
  // Bytes the application's output stream can hold before the accessory
  // takes them (back-pressure).
  std::size_t outputSpace = 4096;
  // Bytes the application's input stream holds before the accessory must wait.
  std::size_t inputCapacity = 4096;
  // The accessory takes written bytes by itself on the radio's next pass;
  // when false, only take() moves them.
  bool autoTake = true;
  // False: the application's session streams never finish opening.
  bool streamsOpen = true;
};

class VirtualAccessory : public std::enable_shared_from_this<VirtualAccessory> {
 public:
  explicit VirtualAccessory(AccessoryConfig config);
  virtual ~VirtualAccessory();

  const AccessoryConfig& config() const { return config_; }
  // Assigned by the radio at each attach (0 while detached).
  unsigned connectionID() const;

  // ---- Behaviour -------------------------------------------------------------
  virtual void onSessionOpened(const std::string& protocol);
  virtual void onSessionClosed(const std::string& protocol);
  // Bytes the application wrote (as the accessory takes them). Default: the handler.
  virtual void onBytesFromApp(const std::vector<std::uint8_t>& bytes);
  using BytesHandler = std::function<void(VirtualAccessory&, const std::vector<std::uint8_t>&)>;
  void setBytesHandler(BytesHandler handler);

  // ---- Acting as the accessory ----------------------------------------------
  // Sends bytes to the application's open session (kept in order while its
  // input is full). False without an open session.
  bool send(const std::vector<std::uint8_t>& bytes);
  // Takes up to n written bytes from the output buffer (autoTake false),
  // passing them to onBytesFromApp; answers how many.
  std::size_t take(std::size_t n = SIZE_MAX);
  // The session's streams fail with the error.
  void failStreams(const platform::ble::Error& error);
  // The accessory ends the session (the streams see end of stream).
  void endSession();
  void after(platform::Duration delay, std::function<void()> fn);

  // ---- Scripted faults -------------------------------------------------------
  void refuseNextSession();
  void setOutputSpace(std::size_t bytes);

  // ---- Observation -----------------------------------------------------------
  bool hasSession() const;
  // Bytes written by the application and not yet taken.
  std::size_t pendingOutput() const;
  // The bytes taken so far, in order. The log is bounded (a long-running
  // application must not grow it forever): past kReceivedLimit bytes all but
  // the latest half of that are dropped.
  static constexpr std::size_t kReceivedLimit = 1 << 20;
  std::vector<std::uint8_t> received() const;

 private:
  friend class SimRadio;
  friend class SimChannel;
  AccessoryConfig config_;
  mutable std::recursive_mutex mu_;
  unsigned connectionID_ = 0;
  bool refuseNext_ = false;
  std::shared_ptr<SimChannel> channel_;
  std::string protocol_;
  std::vector<std::uint8_t> received_;
  BytesHandler handler_;
  std::atomic<SimRadio*> radio_{nullptr};
};

}  // namespace sim::radio
