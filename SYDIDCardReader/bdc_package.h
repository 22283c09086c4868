// BDCPackage: one queued command of the DC adapter, and the result objects a
// command's callback receives.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "SYDIDCardReader/dc_protocol.h"
#include "platform/run_loop.h"

// The card record of the reader-decoded read.
struct IdCardInformation {
  std::string ident, name, sex, nation, birthday, address, organization, startDate,
      effectiveDate, devModelId;
  std::vector<std::uint8_t> picBuffer;
  std::string signature;
  // {Name:"..",Sex:"..",...,CardReaderId:".."}
  std::string description() const;
  bool operator==(const IdCardInformation&) const = default;
};

// What a command's callback receives: nothing (a successful handshake, or an
// error from stop-all), a text (ICCID, reader serial), a number (check and
// write outcomes) or a reader-decoded card.
using DCResult = std::variant<std::monostate, std::string, long, IdCardInformation>;

// A callback receives either a result and no error, or no result and an error.
using DCCallback = std::function<void(const DCResult& result, const DCError* error)>;

struct BDCPackage {
  std::uint8_t direction = 0;  // 3: to the decoding server; anything else: to the reader
  std::uint8_t module = 0;
  std::uint8_t func = 0;
  bool isSucceedNoti = false;
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> commFlag, busiFlag, subBusiFlag;  // unused
  DCCallback callback;
  platform::TimerId timer = 0;  // the package's time-out, 0 when none is armed
  bool replied = false;         // a reply has been handled for it
};

using BDCPackagePtr = std::shared_ptr<BDCPackage>;
