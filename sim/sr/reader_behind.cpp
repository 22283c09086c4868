/*
 * Holds the process-wide reader factory and the scripted reader that answers fixed requests.
 * ScriptedResponder gathers blocks in pending_ until they equal a rule's request, then replies and
 * starts afresh; mu_ guards its rules, log and counters.
 */
#include "sim/sr/reader_behind.h"

#include <algorithm>

namespace sim::sr {

namespace {
std::mutex gFactoryMu;
ReaderFactory& factorySlot() {
  static ReaderFactory factory;
  return factory;
}
}  // namespace

void setReaderFactory(ReaderFactory factory) {
  std::lock_guard lk(gFactoryMu);
  factorySlot() = std::move(factory);
}

// Returns a copy, so the caller can run the factory without holding the lock.
ReaderFactory readerFactory() {
  std::lock_guard lk(gFactoryMu);
  return factorySlot();
}

void ScriptedResponder::on(const Bytes& request, const Bytes& reply, bool repeat) {
  std::lock_guard lk(mu_);
  rules_.push_back({request, reply, repeat});
}

void ScriptedResponder::setEcho(bool echo) {
  std::lock_guard lk(mu_);
  echo_ = echo;
}

Bytes ScriptedResponder::receivedBytes() const {
  std::lock_guard lk(mu_);
  return received_;
}

std::size_t ScriptedResponder::receivedCount() const {
  std::lock_guard lk(mu_);
  return count_;
}

// Rules and the echo setting survive.
void ScriptedResponder::clear() {
  std::lock_guard lk(mu_);
  pending_.clear();
  received_.clear();
  count_ = 0;
}

void ScriptedResponder::received(const Bytes& bytes, ReaderLink& link) {
  std::vector<Bytes> replies;
  {
    std::lock_guard lk(mu_);
    count_ += bytes.size();
    received_.insert(received_.end(), bytes.begin(), bytes.end());
    if (received_.size() > kReceivedLimit)
      received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(received_.size() - kReceivedLimit));
    if (echo_) replies.push_back(bytes);
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    // The earliest added rule wins, so one-shot rules for the same request give a sequence of
    // answers.
    auto it = std::find_if(rules_.begin(), rules_.end(), [&](const Rule& r) { return r.request == pending_; });
    if (it != rules_.end()) {
      replies.push_back(it->reply);
      if (!it->repeat) rules_.erase(it);
      pending_.clear();
    } else {
      // Bytes that can no longer match any rule start a new request.
      bool prefix = std::any_of(rules_.begin(), rules_.end(), [&](const Rule& r) {
        // With a rule for 01 02 03, pending 01 02 is kept, while 01 05 is dropped whole.
        return r.request.size() > pending_.size() && std::equal(pending_.begin(), pending_.end(), r.request.begin());
      });
      if (!prefix) pending_.clear();
    }
  }
  for (const auto& r : replies) link.reply(r);
}

}  // namespace sim::sr
