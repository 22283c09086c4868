// The read calls of a reader plugin that wait together for one outcome, each
// with the reader it names. A call for another reader gives up the calls that
// wait for the first one, and past the bound the oldest is given up too: the
// plugin answers those at once, so every call still gets one answer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plugins {

class WaitingReads {
 public:
  explicit WaitingReads(std::size_t limit) : limit_(limit) {}

  // Adds the call; returns the callback ids of the calls it gives up, in call order.
  std::vector<std::string> add(std::string callbackId, std::optional<std::string> reader) {
    std::vector<std::string> ended;
    std::erase_if(calls_, [&](Call& call) {
      if (call.reader == reader) return false;
      ended.push_back(std::move(call.callbackId));
      return true;
    });
    if (calls_.size() >= limit_) {
      ended.push_back(std::move(calls_.front().callbackId));
      calls_.erase(calls_.begin());
    }
    calls_.push_back({std::move(callbackId), std::move(reader)});
    return ended;
  }

  // The callback ids of every waiting call, in call order; none wait afterwards.
  std::vector<std::string> takeAll() {
    std::vector<std::string> ids;
    ids.reserve(calls_.size());
    for (auto& call : calls_) ids.push_back(std::move(call.callbackId));
    calls_.clear();
    return ids;
  }

  bool empty() const { return calls_.empty(); }
  std::size_t size() const { return calls_.size(); }

 private:
  struct Call {
    std::string callbackId;
    std::optional<std::string> reader;
  };
  std::size_t limit_;
  std::vector<Call> calls_;
};

}  // namespace plugins
