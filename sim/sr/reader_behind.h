// The seam between the simulated SR reader module and the reader behind it.
//
// The module (sr_module.h) plays the reader's Bluetooth module: GATT, vendor
// commands, credits and link capacity. Every byte the phone writes to the
// transparent write characteristic reaches the reader behind it, in order, as
// the link takes it, through ReaderBehind::received. The reader answers
// through ReaderLink::reply; the module sends the reply bytes as
// notifications of at most MTU - 3 bytes, in order.
//
// Plugging a reader in (the SR command set, its ID and SIM cards):
//   class MyReader : public sim::sr::ReaderBehind {
//     void received(const Bytes& bytes, sim::sr::ReaderLink& link) override {
//       buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
//       if (frameComplete(buffer_)) link.reply(answerTo(take(buffer_)));
//     }
//   };
//   module->setReader(std::make_shared<MyReader>());          // one module
//   sim::sr::setReaderFactory([](const nlohmann::json& spec) {  // every "sr" device
//     return std::make_shared<MyReader>(spec);
//   });
// Until a reader is plugged in, ScriptedResponder (below) answers.
//
// Threads: received, connected and disconnected run on the radio's run loop
// (the main run loop); they must not block. reply and after may be called
// from that loop or any other thread.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/bluetooth/uuid.h"
#include "platform/clock.h"

namespace sim::sr {

using Bytes = platform::ble::Bytes;

// What the module offers the reader behind it.
class ReaderLink {
 public:
  virtual ~ReaderLink() = default;
  // Sends bytes to the phone as notifications of the transparent read
  // characteristic, split at MTU - 3 bytes.
  virtual void reply(const Bytes& bytes) = 0;
  // Runs fn on the radio's loop after delay (the reader's own timing).
  virtual void after(platform::Duration delay, std::function<void()> fn) = 0;
};

class ReaderBehind {
 public:
  virtual ~ReaderBehind() = default;
  // Bytes the link delivered, in the order written; a block may hold parts
  // of several writes or part of one.
  virtual void received(const Bytes& bytes, ReaderLink& link) = 0;
  virtual void connected(ReaderLink& link) { (void)link; }
  virtual void disconnected() {}
};

// The default reader: answers scripted requests. A rule matches when the
// bytes received since the last answer equal its request; unmatched bytes
// are kept (bounded) and inspectable.
class ScriptedResponder : public ReaderBehind {
 public:
  // Adds a rule: when request has arrived, reply (repeat: keep the rule).
  void on(const Bytes& request, const Bytes& reply, bool repeat = true);
  // Every block received is echoed back (off by default).
  void setEcho(bool echo);
  // All bytes received so far, in order (bounded to the last kReceivedLimit).
  static constexpr std::size_t kReceivedLimit = 1 << 20;
  Bytes receivedBytes() const;
  std::size_t receivedCount() const;  // total ever received
  void clear();

  void received(const Bytes& bytes, ReaderLink& link) override;

 private:
  struct Rule {
    Bytes request, reply;
    bool repeat;
  };
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  bool echo_ = false;
  Bytes pending_;   // bytes since the last answer
  Bytes received_;  // bounded log
  std::size_t count_ = 0;
};

using ReaderFactory = std::function<std::shared_ptr<ReaderBehind>(const nlohmann::json& spec)>;
// The reader put behind every "sr" device the radio builds from its settings
// (nullptr: a ScriptedResponder).
void setReaderFactory(ReaderFactory factory);
ReaderFactory readerFactory();

}  // namespace sim::sr
