// The server-list, login and reader-key reply handlers on arbitrary bytes:
// no crash, no read past the reply, and only the codes the handlers know.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "SRIDCardReader/servers/server_requests.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  const auto list = sr::handleServerListReply(in);
  if (list.kind == sr::ServerListReplyKind::Services && !list.services.is_array()) std::abort();
  const auto login = sr::handleAuthenticationReply(in);
  if (login.code == 0 && login.disconnect) std::abort();
  if (login.code != 0 && !login.disconnect) std::abort();
  (void)sr::handleReaderKeyReply(in);
  (void)sr::delayProbeReplyOk(in);
  return 0;
}
