// Requests and reply parsers of the DC adapter's reader commands. Pure: the
// adapter applies the outcome (handshake flag, callback, stop-all).
//
// A reply payload is the reply frame's data; byte 0 is the reader's status
// (0 = success). Every parser checks the payload's length first: a payload
// too short for the bytes it reads is a failure of that reply, never a read
// past its end.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "SYDIDCardReader/bdc_package.h"

namespace dcreply {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// Error texts and codes of the command side.
inline constexpr const char* kMismatch = "参数不匹配";          // -100
inline constexpr const char* kHandshakeFailed = "握手失败";     // -200
inline constexpr const char* kIccidFailed = "获取ICCID错误";    // -200
inline constexpr const char* kConnectionEnded = "连接被终止";   // -200
inline constexpr const char* kDevInfoFailed = "获取信息失败失败";  // -200
inline constexpr const char* kCardParseFailed = "证件解析失败";  // -300
inline constexpr const char* kNoCard = "没有放入证件";           // -300
inline constexpr const char* kPrintFailed = "打印出错";          // -300
inline constexpr const char* kTimedOut = "请求超时";             // -1

DCError makeError(const char* text, int code);

// Request data of the SIM commands (module 3).
Bytes handshakeData();                       // 'S'
Bytes checkSimData();                        // 00
// n, IMSI, n, IMSI with n the IMSI's length as one byte. Nothing when the
// IMSI is longer than 255 bytes (its length would wrap).
std::optional<Bytes> writeImsiData(std::string_view imsi);
// The number's length as u16 little-endian, then the number. Nothing when
// it does not fit 16 bits.
std::optional<Bytes> writeSmsData(std::string_view number);

// What a parser decided.
struct Outcome {
  enum class Handshake { Keep, Set, Clear };
  Handshake handshake = Handshake::Keep;
  bool notify = false;               // hand `result` to the callback (when isSucceedNoti)
  DCResult result;
  std::optional<DCError> error;      // ends in stop-all
};

Outcome recvHandShake(ByteSpan payload);
Outcome recvReadICCID(ByteSpan payload);
Outcome recvCheckSIM(ByteSpan payload);
Outcome recvWriteIMSI(ByteSpan payload);
Outcome recvWriteSMS(ByteSpan payload);
Outcome readDevInfo(ByteSpan payload);
Outcome recvReadIdCard(ByteSpan payload);
Outcome recvPrintText(ByteSpan payload);

// The parser the reply table picks for a module and function; a pair without
// a parser counts as success (nothing to notify, no error).
Outcome parseReply(std::uint8_t module, std::uint8_t func, ByteSpan payload);

}  // namespace dcreply
