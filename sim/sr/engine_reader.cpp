/*
 * Cuts the bytes a link delivers into whole requests, hands them one by one to the ReaderEngine
 * and plays the resulting pieces back over the link. An unfinished request waits in pending_,
 * guarded by mu_, until later blocks complete it or the link goes down. The rest builds a device's
 * ReaderConfig, settings first and the device object over them, and installs the factory that uses
 * it.
 */
#include "sim/sr/engine_reader.h"

#include "platform/log.h"
#include "records/id2txt.h"
#include "sim/serialgatt/card_reply.h"

namespace sim::sr {

namespace {

// The types of the typed requests a reader is sent: 01 to 06 (information),
// 08 (open the card), 09 (relay), 0A (close) and 0B (beep).
bool isTypedRequest(std::uint8_t type) { return (type >= 0x01 && type <= 0x06) || (type >= 0x08 && type <= 0x0B); }

}  // namespace

EngineReader::EngineReader(ReaderConfig config) : engine_(std::move(config)) {}

// A half-received request must not be joined to the first bytes of the next connection.
void EngineReader::disconnected() {
  std::lock_guard<std::mutex> lk(mu_);
  pending_.clear();
}

void EngineReader::received(const Bytes& bytes, ReaderLink& link) {
  std::vector<Bytes> requests;
  {
    std::lock_guard<std::mutex> lk(mu_);
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    if (pending_.size() > kMaxPending) pending_.erase(pending_.begin(), pending_.end() - kMaxPending);
    for (;;) {
      // Both length fields sit in bytes 2 and 3, so no total can be worked out from fewer than
      // four bytes.
      if (pending_.size() < 4) break;
      std::size_t total;
      if (pending_[0] == 0x55) total = static_cast<std::size_t>(pending_[2] | pending_[3] << 8) + 5;
      else if (isTypedRequest(pending_[0])) total = static_cast<std::size_t>(pending_[2] << 8 | pending_[3]);
      else {
        pending_.erase(pending_.begin());  // not the start of a request: resynchronise
        continue;
      }
      // Only a typed request can get here, its total counting the header and last byte; a 55 frame
      // is at least 5 long.
      if (total < 5) {
        pending_.erase(pending_.begin());
        continue;
      }
      if (pending_.size() < total) break;
      requests.emplace_back(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(total));
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(total));
    }
  }
  // Runs after mu_ is released, so neither the engine nor the link is called with the lock held.
  for (const auto& req : requests) {
    auto delivery = engine_.onRequest(req);
    if (!delivery) continue;
    platform::Duration at = delivery->delay;
    for (const auto& piece : delivery->pieces) {
      // With no delay and a 200 ms gap, three pieces go out at 0, 200 and 400 ms. The lambda
      // copies the piece but refers to the link, which must outlive the wait.
      if (at == platform::Duration::zero()) link.reply(piece);
      else link.after(at, [&link, piece] { link.reply(piece); });
      at += delivery->gap;
    }
  }
}

ReaderConfig readerConfigFromSpec(const nlohmann::json& spec) {
  ReaderConfig c = ReaderConfig::fromSettings();
  // The SIM card in the slot: "sr.sim.simCard", the device object's "simCard" over it.
  if (spec.is_object() && spec.contains("simCard")) c.simCard = simCardFromSettings(&spec);
  // The identity card on the reader: the device object's "card" in place of
  // "sr.sim.reader.card" (fields it lacks keep the fictitious card's).
  if (spec.is_object() && spec.contains("card")) {
    if (spec["card"].is_object())
      c.id2Txt = records::buildId2Txt(sim::serialgatt::cardFromJson(spec["card"], "sr device card"));
    else
      platform::logWarn("sr reader device: \"card\" is not an object; the reader keeps sr.sim.reader.card");
  }
  const nlohmann::json r = spec.is_object() && spec.contains("reader") ? spec["reader"] : nlohmann::json();
  if (!r.is_object()) return c;
  // items() refers to r, so r has to be a named copy that lives through the loop.
  for (const auto& [key, value] : r.items()) {
    if (key == "kind" && value.is_string())
      c.kind = value == "telecom" ? ReaderConfig::Kind::Telecom : ReaderConfig::Kind::Sr;
    else if (key == "fault" && value.is_string())
      c.fault = faultFromText(value.get<std::string>());
    else if (key == "noCard" && value.is_boolean())
      c.noCard = value.get<bool>();
    else if (key == "voltage" && value.is_number())
      c.voltage = value.get<double>();
    else if (key == "factory" && value.is_string())
      c.factory = value.get<std::string>();
    else if (key == "serial" && value.is_string())
      c.serial = value.get<std::string>();
    else
      platform::logWarn("sr reader device: unknown or wrong-typed key \"" + key + "\"");
  }
  return c;
}

void installEngineReaders() {
  // The settings are read when the factory runs, so each device gets its own engine with the
  // values of that moment.
  setReaderFactory([](const nlohmann::json& spec) -> std::shared_ptr<ReaderBehind> {
    return std::make_shared<EngineReader>(readerConfigFromSpec(spec));
  });
}

}  // namespace sim::sr
