// The byte channel of one accessory session on the simulated radio: bounded
// buffers in both directions, listener events posted to the radio's loop
// (never raised inside a read or write).
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "platform/bluetooth/accessory_backend.h"

namespace sim::radio {

class SimRadio;
class VirtualAccessory;

class SimChannel : public platform::ea::Channel, public std::enable_shared_from_this<SimChannel> {
 public:
  SimChannel(std::weak_ptr<SimRadio> radio, std::weak_ptr<VirtualAccessory> accessory, std::string protocol,
             std::size_t outputSpace, std::size_t inputCapacity, bool autoTake);

  // platform::ea::Channel
  void setListener(std::weak_ptr<platform::ea::ChannelListener> listener) override;
  std::size_t read(std::uint8_t* buffer, std::size_t max) override;
  std::size_t bytesAvailable() const override;
  long write(const std::uint8_t* data, std::size_t size) override;
  std::size_t spaceAvailable() const override;
  void close() override;

  // The accessory's side.
  bool send(const std::vector<std::uint8_t>& bytes);
  std::vector<std::uint8_t> take(std::size_t n);
  void setOutputSpace(std::size_t bytes);
  void fail(const platform::ble::Error& error);
  void end();
  bool isOpen() const;
  bool opens() const override { return streamsOpen_; }
  void setStreamsOpen(bool open) { streamsOpen_ = open; }
  std::size_t pendingOutput() const;
  const std::string& protocol() const { return protocol_; }

 private:
  enum class Event { Bytes, Space, Failed, Ended };
  void raise(Event event, platform::ble::Error error = {});
  void refill();  // moves the accessory's waiting bytes into the input buffer (mu_ held)

  // Weak: the application's session may outlive the radio (a backend
  // switch); its events are then dropped.
  std::weak_ptr<SimRadio> radio_;
  std::weak_ptr<VirtualAccessory> accessory_;
  const std::string protocol_;
  mutable std::mutex mu_;
  std::weak_ptr<platform::ea::ChannelListener> listener_;
  std::deque<std::uint8_t> toApp_;    // the application's input, at most inputCapacity_
  std::deque<std::uint8_t> waiting_;  // sent by the accessory, waiting for room in toApp_
  std::deque<std::uint8_t> fromApp_;  // written by the application, at most outputSpace_
  std::size_t outputSpace_;
  std::size_t inputCapacity_;
  bool autoTake_;
  bool streamsOpen_ = true;
  bool failed_ = false;
  bool ended_ = false;
  bool closed_ = false;
};

}  // namespace sim::radio
