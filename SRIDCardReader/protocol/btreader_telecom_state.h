// The telecom steps' state: one card read at a time, under btreader's telecomMu_.
#pragma once

#include <cstdint>

#include "SRIDCardReader/protocol/btreader.h"
#include "SRIDCardReader/protocol/telecom_keys.h"
#include "SRIDCardReader/protocol/tlv.h"

namespace sr {

struct btreader::TelecomState {
  SessionKey sessionKey{};
  Key16 readerKey{};
  std::int32_t mode = 0;
  TlvBuffer request;
};

}  // namespace sr
