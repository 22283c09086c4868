/*
 * Seals plain text into the SM4 envelope and opens it again. The optional overloads deal with a
 * missing value and pass on to the span overloads, which do the work. The key is set at
 * construction and only read afterwards, and both directions run the cipher in place on a buffer
 * of their own, so the caller's bytes are not changed.
 */
#include "SRIDCardReader/servers/idcard_msg.h"

#include <mutex>

#include "SRIDCardReader/codec/data_description.h"
#include "SRIDCardReader/servers/envelope_key.h"
#include "SRIDCardReader/codec/sm4.h"
#include "platform/log.h"

namespace sr {

IdcardMsg::IdcardMsg() : key_(envelopeKey()) {}

std::optional<Bytes> IdcardMsg::packMsgInStep(const std::optional<Bytes>& plain,
                                              std::int32_t step) const {
  if (!plain) return packMsgInStep(std::span<const std::uint8_t>{}, step);
  return packMsgInStep(std::span<const std::uint8_t>(*plain), step);
}

std::optional<Bytes> IdcardMsg::packMsgInStep(std::span<const std::uint8_t> plain,
                                              std::int32_t /*step*/) const {
  const std::size_t p = plain.size();
  // The limit is itself a multiple of 16, so rounding up cannot pass it and c + 4 is at most
  // 0xFFF4, which fits the 16-bit field.
  if (p > kMaxPlain) {
    platform::logError("packMsg: plain text too long for an envelope");
    return std::nullopt;
  }
  // Rounds up to whole blocks: p = 17 gives 32, p = 16 stays 16 and p = 0 gives 0, which skips the
  // cipher.
  const std::size_t c = (p + 15) / 16 * 16;
  Bytes out(c + kOverhead, 0);
  out[0] = kHead;
  const std::size_t len = c + 4;
  out[1] = static_cast<std::uint8_t>(len & 0xFF);
  out[2] = static_cast<std::uint8_t>(len >> 8);
  out[3] = static_cast<std::uint8_t>(p >> 24);
  out[4] = static_cast<std::uint8_t>(p >> 16);
  out[5] = static_cast<std::uint8_t>(p >> 8);
  out[6] = static_cast<std::uint8_t>(p);
  if (c != 0) {
    // The fill bytes up to c are zero; the receiver drops them by p.
    std::copy(plain.begin(), plain.end(), out.begin() + 7);
    Sm4Context ctx;
    if (sm4SetKeyEnc(ctx, key_.data()) != 0 ||
        sm4CryptEcb(ctx, SM4_ENCRYPT, static_cast<int>(c), out.data() + 7, out.data() + 7) != 0) {
      platform::logError("packMsg: SM4 unavailable");
      return std::nullopt;
    }
  }
  out[7 + c] = kTail;
  if (platform::logEnabled(platform::LogLevel::Debug))
    platform::logDebug("封包结果:" + dataDescription(out));
  return out;
}

std::optional<Bytes> IdcardMsg::unPackMsgInStep(const std::optional<Bytes>& envelope,
                                                std::int32_t step) const {
  if (!envelope) return std::nullopt;
  return unPackMsgInStep(std::span<const std::uint8_t>(*envelope), step);
}

std::optional<Bytes> IdcardMsg::unPackMsgInStep(std::span<const std::uint8_t> env,
                                                std::int32_t /*step*/) const {
  if (env.size() <= 4) return std::nullopt;
  const std::size_t n = env[1] | (static_cast<std::size_t>(env[2]) << 8);
  if (n < 4) return std::nullopt;  // includes the zero length field
  const std::size_t c = n - 4;
  // Must come before the plain length is read: up to here only 5 bytes are known to be present,
  // and env[5] and env[6] are used next.
  if (c % 16 != 0 || env.size() < 7 + c) return std::nullopt;
  const std::size_t p = (static_cast<std::size_t>(env[3]) << 24) |
                        (static_cast<std::size_t>(env[4]) << 16) |
                        (static_cast<std::size_t>(env[5]) << 8) | env[6];
  // Without this test the resize below would lengthen the plain text with zeros instead of cutting
  // the fill.
  if (p > c) return std::nullopt;
  Bytes plain(env.begin() + 7, env.begin() + 7 + static_cast<std::ptrdiff_t>(c));
  if (c != 0) {
    Sm4Context ctx;
    if (sm4SetKeyDec(ctx, key_.data()) != 0 ||
        sm4CryptEcb(ctx, SM4_DECRYPT, static_cast<int>(c), plain.data(), plain.data()) != 0) {
      platform::logError("unPackMsg: SM4 unavailable");
      return std::nullopt;
    }
  }
  plain.resize(p);
  if (platform::logEnabled(platform::LogLevel::Debug))
    platform::logDebug("解包结果:" + dataDescription(plain));
  return plain;
}

void IdcardMsg::instance(const SRDeviceInfo& /*info*/) {
  static std::once_flag once;
  static std::optional<IdcardMsg> shared;  // lives for the process; nothing reads it
  // Building the codec runs envelopeKey(), so the first call also registers the key setting or
  // marks it secret.
  std::call_once(once, [] { shared.emplace(); });
}

}  // namespace sr
