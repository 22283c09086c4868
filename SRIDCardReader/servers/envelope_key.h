// The IdcardMsg envelope key: a secret setting shared with the SAM server.
#pragma once

#include "SRIDCardReader/servers/idcard_msg.h"

namespace sr {

// Settings key holding the envelope key as 32 hexadecimal digits.
inline constexpr const char* kEnvelopeKeySetting = "sr.idcardMsgKey";
inline constexpr const char* kEnvelopeKeyDefault = "4f27c0e93a5d81b6e2f4097ac35d18b9";

// The configured key. A value that is not 32 hexadecimal digits is reported
// as an error and the default is used instead.
IdcardMsg::Key envelopeKey();

}  // namespace sr
