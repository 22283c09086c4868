// BSDSocket: the SR server socket that exchanges DataPackage frames
// (reply length = length field at bytes 2-3 + 5; 20 ms pause before reading).
#pragma once

#include "SRIDCardReader/sockets/server_socket.h"

namespace sr {

class BSDSocket : public ServerSocket {
 public:
  BSDSocket() : ServerSocket(kDataPackageReply, /*logDescriptorOnClose=*/true) {}
};

}  // namespace sr
