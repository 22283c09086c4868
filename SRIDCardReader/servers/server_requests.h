// The requests the session driver sends to the manager server and the SAM
// servers, and the handling of their replies. Pure: no sockets, clocks or
// files, so tests and fuzzers drive them with bytes.
//
// Every request is one DataPackage frame (status 0) whose data is a
// pretty-printed JSON object {"BODY": {...}}, except the reader-key request
// (the reader's factory text) and the raw log of the log upload.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "SRIDCardReader/codec/bytes.h"
#include "SRIDCardReader/servers/data_package.h"
#include "SRIDCardReader/servers/sealed_block.h"

namespace sr {

// Commands on the server link.
inline constexpr std::uint8_t kCmdAuthentication = 0x00;
inline constexpr std::uint8_t kCmdAuthenticationReply = 0x01;
inline constexpr std::uint8_t kCmdServerList = 0x02;
inline constexpr std::uint8_t kCmdDelayProbe = 0x06;
inline constexpr std::uint8_t kCmdReaderKey = 0x0B;
inline constexpr std::uint8_t kCmdLogUpload = 0x32;
inline constexpr std::uint8_t kCmdRefused = 0xFF;
inline constexpr std::uint8_t kCmdAuthStep = 0xA4;
inline constexpr std::uint8_t kCmdReadStep = 0xA5;
inline constexpr std::uint8_t kCmdCardRecord = 0xF2;
inline constexpr std::uint8_t kCmdCardText = 0xF3;
inline constexpr std::uint8_t kCmdCardJson = 0xF4;

// Who logs in: the values of the server-list and authentication bodies that
// do not depend on the read.
struct LoginIdentity {
  std::string account;
  std::string password;            // plain; sealed under `key` when sent
  std::optional<LoginKey> key;     // none: no login key
  std::string deviceSn;            // reader's Bluetooth name, "FFFFFFFFFF" before one was opened
  nlohmann::json businessData = nlohmann::json::object();
  std::string appId;
};

// The reader description gathered at each authentication.
struct ReaderDescription {
  std::string factory, hardwareVersion, model, productionDate, readerSn;
};

// The values of one authentication that come from the read.
struct AuthenticationValues {
  std::string sequence;          // SEQUENCE
  double netDelayMs = 0;         // NET_DELAY
  std::string terminalVersion;   // TERMINAL_VERSION
  std::string terminal;          // TERMINAL
  std::optional<std::string> crmSn, token, redisServer;
};

// The JSON objects of the requests (each {"BODY": {...}}).
nlohmann::json serverListRequestJson(const LoginIdentity& who);
// The driver version, and its text ("%.1f"): the login's DRIVER_VERSION and
// the facade's getSDKVersion.
inline constexpr double kDriverVersion = 3.4;
std::string driverVersionText();

// signatureOut, when given, receives the SIGNATURE sent.
nlohmann::json authenticationRequestJson(const LoginIdentity& who, const ReaderDescription& reader,
                                         const AuthenticationValues& values,
                                         std::string* signatureOut = nullptr);
nlohmann::json delayProbeRequestJson(std::int64_t sendTimeSeconds);
struct LogUploadValues {
  std::string date;         // yyyyMMdd
  std::size_t fileSize = 0; // the whole day log
  std::string terminalId, terminalType;
};
nlohmann::json logUploadRequestJson(const LoginIdentity& who, const LogUploadValues& values);

// dicToJsonData: the pretty-printed UTF-8 bytes of a JSON object; none for
// anything else. Logs the text at Debug with every ACCESS_PASSWORD withheld.
std::optional<Bytes> dicToJsonData(const nlohmann::json& object);

// One request frame: cmd, status 0, data.
Bytes requestFrame(std::uint8_t cmd, std::span<const std::uint8_t> data);

// getPackage: a received server frame, or none (fewer than 7 bytes, a length
// field below 2 or announcing more than was received).
std::optional<DataPackage> getPackage(std::span<const std::uint8_t> reply);

// The server-list reply: none when refused (no frame, command 0 or 0xFF) or
// when BODY.SERVICES is missing or not an array; else SERVICES as sent.
enum class ServerListReplyKind { Refused, NoServices, Services };
struct ServerListReply {
  ServerListReplyKind kind = ServerListReplyKind::Refused;
  nlohmann::json services;  // an array when kind is Services
};
ServerListReply handleServerListReply(std::span<const std::uint8_t> reply);

// The authentication reply: 0, -11 (no frame, command not 1, no JSON object
// with HEAD, or a CODE with no integer value) or the server's non-zero CODE.
// disconnect: the connection is to be closed (-11 and refusals).
struct AuthenticationReply {
  int code = -11;
  bool disconnect = true;
};
AuthenticationReply handleAuthenticationReply(std::span<const std::uint8_t> reply);

// The integer value of a CODE member: numbers (cut), booleans, and texts
// that begin with an optional sign and digits; none for anything else.
std::optional<int> integerValueOf(const nlohmann::json& value);

// The reader-key reply: the first 16 data bytes, or none (no frame, a status
// other than 0, or fewer than 16 data bytes).
std::optional<std::array<std::uint8_t, 16>> handleReaderKeyReply(std::span<const std::uint8_t> reply);

// A reply whose status must be 0 (delay probe: command not 0 or 0xFF; log
// upload: status 0).
bool delayProbeReplyOk(std::span<const std::uint8_t> reply);
bool statusReplyOk(std::span<const std::uint8_t> reply);

}  // namespace sr
