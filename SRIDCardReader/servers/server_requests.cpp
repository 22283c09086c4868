/*
 * Builds the requests sent to the servers and turns the reply bytes into small results. A request
 * starts as a JSON object with a BODY, becomes UTF-8 bytes in dicToJsonData and is wrapped by
 * requestFrame. A reply is first unpacked by getPackage, then judged by its command or status, and
 * only then is its data read. The handlers start from a failure result and improve it as checks
 * pass, so malformed input ends in a refusal or an empty value rather than an exception. No state
 * is kept between calls.
 */
#include "SRIDCardReader/servers/server_requests.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/log.h"

namespace sr {

namespace {

std::string sealedPassword(const LoginIdentity& who) {
  // Without a key, or when sealing fails, the result is empty text, so the request still carries
  // an ACCESS_PASSWORD member.
  if (!who.key) return {};
  return sealTextHex(*who.key, who.password).value_or(std::string());
}

nlohmann::json businessDataOf(const LoginIdentity& who) {
  // Anything but an object is replaced by {}, so BUSINESS_DATA has the same JSON type in each
  // request that carries it.
  return who.businessData.is_object() ? who.businessData : nlohmann::json::object();
}

// The JSON text of the reply's data, when the data are JSON at all.
std::optional<nlohmann::json> parseReplyJson(const Bytes& data) {
  // With exceptions off, a syntax error yields a discarded value, which is turned into none below.
  // Empty data end the same way.
  auto j = nlohmann::json::parse(data.begin(), data.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// The JSON object with every ACCESS_PASSWORD value withheld, for logs.
nlohmann::json withheldPasswords(nlohmann::json j) {
  // Works on its own copy, so the object that is sent keeps its values. The recursion finds the
  // key at any depth, inside arrays too, and replaces its value whatever the type.
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() == "ACCESS_PASSWORD")
        it.value() = "<withheld>";
      else
        it.value() = withheldPasswords(it.value());
    }
  } else if (j.is_array()) {
    for (auto& v : j) v = withheldPasswords(v);
  }
  return j;
}

}  // namespace

nlohmann::json serverListRequestJson(const LoginIdentity& who) {
  return {{"BODY",
           {{"ACCESS_ACCOUNT", who.account},
            {"ACCESS_PASSWORD", sealedPassword(who)},
            {"DEVICE_SN", who.deviceSn},
            {"DEVICE_CONNECT_METHOD", "5"},
            {"BUSINESS_DATA", businessDataOf(who)},
            {"APP_ID", who.appId}}}};
}

nlohmann::json authenticationRequestJson(const LoginIdentity& who, const ReaderDescription& reader,
                                         const AuthenticationValues& values,
                                         std::string* signatureOut) {
  // Computed once, so the text handed to the caller is the one in the body. It must use the same
  // APP_ID and SEQUENCE as the body below; without a key it is empty.
  const std::string signature = signatureFor(who.appId, values.sequence, who.key);
  if (signatureOut) *signatureOut = signature;
  // JSON has no NaN or infinity, so a delay that is not finite is sent as 0.0. Optional values
  // that are not set go out as empty text, which keeps the set of members the same for every
  // login.
  return {{"BODY",
           {{"ACCESS_ACCOUNT", who.account},
            {"ACCESS_PASSWORD", sealedPassword(who)},
            {"DEVICE_SN", who.deviceSn},
            {"DEVICE_CONNECT_METHOD", "5"},
            {"SEQUENCE", values.sequence},
            {"APP_ID", who.appId},
            {"BUSINESS_DATA", businessDataOf(who)},
            {"NET_DELAY", std::isfinite(values.netDelayMs) ? values.netDelayMs : 0.0},
            {"SERVER_NET_DELAY", nlohmann::json::array()},
            {"TERMINAL_VERSION", values.terminalVersion},
            {"TERMINAL", values.terminal},
            {"DRIVER_VERSION", driverVersionText()},
            {"FACTORY_NAME", reader.factory},
            {"HARDWARE_VERSION", reader.hardwareVersion},
            {"HARDWARE_MODEL", reader.model},
            {"PRODUCTION_DATE", reader.productionDate},
            {"READER_SN", reader.readerSn},
            {"CRM_SN", values.crmSn.value_or("")},
            {"TOKEN", values.token.value_or("")},
            {"SIGNATURE", signature},
            {"REDIS_SERVER", values.redisServer.value_or("")}}}};
}

std::string driverVersionText() { return platform::stringPrintf("%.1f", kDriverVersion); }

nlohmann::json delayProbeRequestJson(std::int64_t sendTimeSeconds) {
  return {{"BODY", {{"SEND_TIME", sendTimeSeconds}}}};
}

nlohmann::json logUploadRequestJson(const LoginIdentity& who, const LogUploadValues& values) {
  std::string fileDate;
  // Turns yyyyMMdd into yyyy-MM-dd. A text under 8 characters would make substr cut short or
  // throw, so FILE_DATE then stays empty while FILE_NAME still carries the text.
  if (values.date.size() >= 8)
    fileDate = values.date.substr(0, 4) + "-" + values.date.substr(4, 2) + "-" +
               values.date.substr(6, 2);
  return {{"BODY",
           {{"ACCESS_ACCOUNT", who.account},
            // The upload sends the password as it was given (the server
            // expects it so); the log line withholds it like every other.
            {"ACCESS_PASSWORD", who.password},
            {"FILE_NAME", values.date},
            {"FILE_SIZE", values.fileSize},
            {"FILE_DATE", fileDate},
            {"TERMINAL_ID", values.terminalId},
            {"TERMINAL_TYPE", values.terminalType}}}};
}

std::optional<Bytes> dicToJsonData(const nlohmann::json& object) {
  if (!object.is_object()) return std::nullopt;
  std::string text;
  try {
    // The strict handler throws on text that is not UTF-8, so no bytes with substituted characters
    // are ever sent.
    text = object.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // a text that is not UTF-8: no valid JSON object
  }
  // Testing the level first spares the copy and the second dump when Debug is off.
  if (platform::logEnabled(platform::LogLevel::Debug))
    platform::logDebug("\n" + withheldPasswords(object).dump(2, ' ', false,
                                                             nlohmann::json::error_handler_t::replace));
  return Bytes(text.begin(), text.end());
}

Bytes requestFrame(std::uint8_t cmd, std::span<const std::uint8_t> data) {
  DataPackage p;
  p.setCmd(cmd);
  p.setStatus(0);
  p.setDatas(Bytes(data.begin(), data.end()));
  return p.getAllDatas();
}

std::optional<DataPackage> getPackage(std::span<const std::uint8_t> reply) {
  return DataPackage::readFrame(reply);
}

ServerListReply handleServerListReply(std::span<const std::uint8_t> reply) {
  ServerListReply out;
  auto frame = getPackage(reply);
  if (!frame || frame->cmd() == 0 || frame->cmd() == kCmdRefused) return out;
  // From here on the server has answered, so each early return below reports NoServices instead of
  // Refused. An empty SERVICES array still counts as Services.
  out.kind = ServerListReplyKind::NoServices;
  auto j = parseReplyJson(frame->datas());
  if (!j || !j->is_object()) return out;
  auto body = j->find("BODY");
  if (body == j->end() || !body->is_object()) return out;
  auto services = body->find("SERVICES");
  if (services == body->end() || !services->is_array()) return out;
  out.kind = ServerListReplyKind::Services;
  out.services = *services;
  return out;
}

std::optional<int> integerValueOf(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      const auto u = value.get<std::uint64_t>();
      // Checked while still unsigned, since a value above the signed 64-bit maximum would turn
      // negative in the signed branch below.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
      return static_cast<int>(u);
    }
    const auto v = value.get<std::int64_t>();
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
      return std::nullopt;
    return static_cast<int>(v);
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The bounds lie one beyond the int range because the cast cuts toward zero: 2147483647.9
    // passes and becomes 2147483647, while 2147483648.0 is refused. Casting a value outside them
    // would be undefined.
    if (!std::isfinite(d) || d <= double(std::numeric_limits<int>::min()) - 1 ||
        d >= double(std::numeric_limits<int>::max()) + 1)
      return std::nullopt;
    return static_cast<int>(d);
  }
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    if (i < s.size() && s[i] == '+') ++i;
    int v = 0;
    // Reads the leading digits only: "12abc" gives 12. Text without digits, or a number too large
    // for int, gives none.
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + s.size(), v);
    if (ec != std::errc() || p == s.data() + i) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

AuthenticationReply handleAuthenticationReply(std::span<const std::uint8_t> reply) {
  AuthenticationReply out;  // -11, disconnect
  auto frame = getPackage(reply);
  platform::logDebug(platform::stringPrintf("respon.cmd:%d", frame ? frame->cmd() : 0));
  if (!frame || frame->cmd() != kCmdAuthenticationReply) return out;
  auto j = parseReplyJson(frame->datas());
  if (j && platform::logEnabled(platform::LogLevel::Debug))
    platform::logDebug("result:" + j->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!j || !j->is_object()) return out;
  auto head = j->find("HEAD");
  if (head == j->end() || !head->is_object()) return out;
  auto code = head->find("CODE");
  // Three outcomes for CODE: missing means success, without an integer value it leaves -11, and
  // otherwise its value decides. The text "0" therefore succeeds like the number 0.
  if (code == head->end()) return {0, false};  // a HEAD without CODE counts as success
  auto value = integerValueOf(*code);
  if (!value) return out;
  platform::logDebug(platform::stringPrintf("code:%d", *value));
  if (*value == 0) return {0, false};
  return {*value, true};
}

std::optional<std::array<std::uint8_t, 16>> handleReaderKeyReply(
    std::span<const std::uint8_t> reply) {
  auto frame = getPackage(reply);
  // The size test must come before the copy of 16 bytes. Longer data are accepted and the rest
  // ignored; the command is not looked at.
  if (!frame || frame->status() != 0 || frame->datas().size() < 16) return std::nullopt;
  std::array<std::uint8_t, 16> key;
  std::copy(frame->datas().begin(), frame->datas().begin() + 16, key.begin());
  return key;
}

bool delayProbeReplyOk(std::span<const std::uint8_t> reply) {
  auto frame = getPackage(reply);
  // Goes by the command alone; the frame's status and data play no part.
  return frame && frame->cmd() != 0 && frame->cmd() != kCmdRefused;
}

bool statusReplyOk(std::span<const std::uint8_t> reply) {
  auto frame = getPackage(reply);
  // Goes by the status alone, whatever the command.
  return frame && frame->status() == 0;
}

}  // namespace sr
