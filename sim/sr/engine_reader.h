// The simulated SR readers put behind the simulated SR module: collects the
// written bytes into whole requests (55 AA frames by their length field,
// type-prefixed frames by their 16-bit big-endian total) and plays the
// engine's answer back through the module, with its delays and pieces.
//
//   module->setReader(std::make_shared<sim::sr::EngineReader>(ReaderConfig::fromSettings()));
//   sim::sr::installEngineReaders();   // every "sr" device of the radio's settings
//
// A device object may carry "reader": {"kind": "telecom", "fault": "split",
// "noCard": true, "voltage": 3.9} over the sr.sim.reader.* settings.
// The drop-mid-reply fault sends half the reply and then stays silent (the
// module owns the link; its sim.sr.dropAfterBytes drops it).
#pragma once

#include <memory>
#include <mutex>

#include "sim/sr/reader_behind.h"
#include "sim/sr/reader_engine.h"

namespace sim::sr {

class EngineReader : public ReaderBehind {
 public:
  explicit EngineReader(ReaderConfig config);
  ReaderEngine& engine() { return engine_; }

  void received(const Bytes& bytes, ReaderLink& link) override;
  void disconnected() override;

  // The longest request kept while incomplete; older bytes are dropped.
  static constexpr std::size_t kMaxPending = 0xFFFF + 5;

 private:
  ReaderEngine engine_;
  std::mutex mu_;
  Bytes pending_;
};

// ReaderConfig from the settings with a device object's "reader" overrides.
ReaderConfig readerConfigFromSpec(const nlohmann::json& spec);
// Makes EngineReader the reader behind every "sr" device the radio builds.
void installEngineReaders();

}  // namespace sim::sr
