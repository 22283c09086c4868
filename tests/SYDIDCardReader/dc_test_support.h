/*
 * Builds byte strings from hex text and from parts, and keeps what a DCProtocol reports for later
 * comparison. A test that uses it includes gtest first, since the delegate methods use EXPECT_EQ.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "SYDIDCardReader/dc_protocol.h"

using Bytes = std::vector<std::uint8_t>;

// Pairs hex digits and skips other characters, so "7E 04" gives 0x7E, 0x04; a last digit without a
// partner is dropped.
inline Bytes hexBytes(const std::string& hex) {
  Bytes out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) hi = v;
    else { out.push_back(static_cast<std::uint8_t>(hi << 4 | v)); hi = -1; }
  }
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Reported {
  std::uint8_t module;
  std::uint8_t func;
  Bytes data;
  bool operator==(const Reported&) const = default;
};

// Records every report of a DCProtocol.
class Recorder : public DCProtocolDelegate {
 public:
  std::vector<Reported> frames;
  std::vector<Bytes> relays;
  std::function<void(const Reported&)> onFrame;
  void dcProtocolResultModuleFuncError(const Bytes& data, std::uint8_t module, std::uint8_t func,
                                       const DCError* error) override {
    EXPECT_EQ(error, nullptr);
    frames.push_back({module, func, data});
    // Called after the frame is kept, so the callback already finds it in frames.
    if (onFrame) onFrame(frames.back());
  }
  void dealReaderResultError(const Bytes& frame, const DCError* error) override {
    EXPECT_EQ(error, nullptr);
    relays.push_back(frame);
  }
};
