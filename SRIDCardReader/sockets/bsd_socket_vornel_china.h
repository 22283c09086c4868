// BSDSocket_VornelChina: the SR server socket that exchanges IdcardMsg
// envelopes (reply length = length field at bytes 1-2 + 4; no pause).
#pragma once

#include "SRIDCardReader/sockets/server_socket.h"

namespace sr {

class BSDSocket_VornelChina : public ServerSocket {
 public:
  BSDSocket_VornelChina() : ServerSocket(kEnvelopeReply, /*logDescriptorOnClose=*/false) {}
};

}  // namespace sr
