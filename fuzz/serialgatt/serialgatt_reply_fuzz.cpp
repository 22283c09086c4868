// Feeds peer bytes to the Serial-GATT receive side as notifications of 1 to
// 20 bytes (sizes drawn from the first input byte) with the card-read reply
// armed, then decodes whatever completed: the buffer stays bounded and a
// dictionary is either a whole card or the failure form.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "serialgatt/serialgatt_checks.h"
#include "serialgatt/serialgatt_exchange.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static serialgatt::Exchange ex;
  ex.resetForTesting();
  ex.arm((data[0] & 1) ? serialgatt::kCardReplyLength : serialgatt::kShakeHandReplyLength);
  std::uint32_t state = data[0] * 2246822519u + 3;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  while (!rest.empty()) {
    state = state * 1664525u + 1013904223u;
    const std::size_t n = std::min<std::size_t>(1 + (state >> 16) % 20, rest.size());
    if (ex.receive(rest.first(n))) {
      const auto reply = ex.received();
      if (ex.expectedLength() == serialgatt::kCardReplyLength) {
        const auto d = serialgatt::cardReplyDictionary(reply);
        const auto status = d.find("getIdCardInfoStatus");
        if (status == d.end()) std::abort();
        if (status->second == "0" ? d.size() != 9 : d.size() != 1) std::abort();
      } else {
        (void)serialgatt::recvVornelCheck(reply);
      }
    }
    if (ex.received().size() > serialgatt::kReceiveBufferSize) std::abort();
    // The other reply checks take any bytes.
    (void)serialgatt::recvId2Check(rest.first(n));
    (void)serialgatt::recvTelcomCheck(rest.first(n));
    (void)serialgatt::recvCheck(rest.first(n));
    rest = rest.subspan(n);
  }
  (void)serialgatt::cardReplyDictionary(std::span(data, size));
  return 0;
}
