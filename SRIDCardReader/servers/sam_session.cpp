/*
 * Drives a card read between a reader and a SAM server, and talks to a manager server for the
 * server list and log uploads. readid chooses an address, opens the card, connects, logs in
 * through authenticate and passes the reader's first frame to relay. relay carries frames between
 * server and reader until a result frame arrives, which handleResult unpacks for the delegate. The
 * network steps share exchangeOnce for one request and its reply, and leave judging the reply to
 * other functions. Addresses, login data and the measured delay live in the state object, so one
 * read leaves values there that the next one uses.
 */
#include "SRIDCardReader/servers/sam_session.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <exception>

#include "SRIDCardReader/sockets/bsd_socket.h"
#include "SRIDCardReader/sockets/bsd_socket_vornel_china.h"
#include "SRIDCardReader/codec/data_description.h"
#include "SRIDCardReader/codec/device_version.h"
#include "SRIDCardReader/codec/hex_util.h"
#include "SRIDCardReader/codec/logging.h"
#include "SRIDCardReader/servers/sam_card_record.h"
#include "SRIDCardReader/servers/server_list_file.h"
#include "SRIDCardReader/sockets/socket_settings.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"

namespace sr {

namespace {

constexpr std::int64_t kConnectTimeoutSeconds = 10;

double millisecondsSince(platform::TimePoint t0) {
  return std::chrono::duration<double, std::milli>(platform::clock().now() - t0).count();
}

// Rebuilds each code point to refuse overlong forms, surrogates and values above 10FFFF as well as
// bad byte patterns. For example, C0 80 gives n = 1 and cp = 0, which is below 0x80 and is
// refused. Empty input is valid.
bool validUtf8(const Bytes& b) {
  std::size_t i = 0;
  while (i < b.size()) {
    const std::uint8_t c = b[i];
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i + n is the index of the sequence's last byte, so a sequence cut off by the end of the
    // input is refused before it is read.
    if (i + n >= b.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// One request frame over a connected socket; the reply bytes, or none when
// the exchange failed.
std::optional<Bytes> exchangeOnce(ServerSocket& socket, const Bytes& request) {
  // The length is passed on as 16 bits; a longer request would be sent with a wrapped length.
  if (request.size() > 0xFFFF) return std::nullopt;
  std::array<std::uint8_t, SamSession::kServerFrameMax> reply{};
  std::uint16_t len = 0;
  if (socket.send_to_samSendlenResponseResponse_len(request.data(),
                                                    static_cast<std::uint16_t>(request.size()),
                                                    reply, &len) != 0)
    return std::nullopt;
  return Bytes(reply.begin(), reply.begin() + len);
}

// Writes all bytes on a connected descriptor (the raw part of a log upload
// that one exchange cannot carry), each wait bounded on the platform clock.
bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
  // Computed once, so all the waits share one time limit for the whole write rather than starting
  // a new one for each piece.
  const auto deadline = platform::deadlineAfter(socketReceiveTimeout());
  std::size_t written = 0;
  while (written < bytes.size()) {
    struct pollfd p = {fd, POLLOUT, 0};
    const int ready = platform::clock().poll(&p, 1, deadline);
    if (ready == 0) return false;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A send may take fewer bytes than offered; the loop continues from written. MSG_NOSIGNAL
    // makes a connection closed by the peer come back as an error instead of a SIGPIPE that could
    // end the process.
    const ssize_t n = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- state

std::string MemorySamSessionState::samServiceIP() const {
  // The getters here return copies made under the lock, so a later set cannot change a value the
  // caller already holds.
  std::lock_guard<std::mutex> lk(mu_);
  return samServiceIP_;
}
void MemorySamSessionState::setSamServiceIP(const std::string& host) {
  std::lock_guard<std::mutex> lk(mu_);
  samServiceIP_ = host;
}
std::string MemorySamSessionState::currentUUID() const {
  std::lock_guard<std::mutex> lk(mu_);
  return currentUUID_;
}
void MemorySamSessionState::setCurrentUUID(const std::string& uuid) {
  std::lock_guard<std::mutex> lk(mu_);
  currentUUID_ = uuid;
}
std::string MemorySamSessionState::deviceSn() const {
  std::lock_guard<std::mutex> lk(mu_);
  return deviceSn_;
}
void MemorySamSessionState::setDeviceSn(const std::string& sn) {
  std::lock_guard<std::mutex> lk(mu_);
  deviceSn_ = sn;
}
nlohmann::json MemorySamSessionState::businessData() const {
  std::lock_guard<std::mutex> lk(mu_);
  return businessData_;
}
bool MemorySamSessionState::setBusinessData(const std::string& json) {
  // Parsed before the lock is taken and without exceptions. Text that is not a JSON object returns
  // false and leaves the earlier data in place.
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  std::lock_guard<std::mutex> lk(mu_);
  businessData_ = std::move(j);
  return true;
}
void MemorySamSessionState::setSignature(const std::string& signature) {
  std::lock_guard<std::mutex> lk(mu_);
  signature_ = signature;
}
std::string MemorySamSessionState::signature() const {
  std::lock_guard<std::mutex> lk(mu_);
  return signature_;
}
void MemorySamSessionState::setReaderDescription(const ReaderDescription& d) {
  std::lock_guard<std::mutex> lk(mu_);
  description_ = d;
}
ReaderDescription MemorySamSessionState::readerDescription() const {
  std::lock_guard<std::mutex> lk(mu_);
  return description_;
}
SamSessionState::LoginExtras MemorySamSessionState::loginExtras() const {
  std::lock_guard<std::mutex> lk(mu_);
  return extras_;
}
void MemorySamSessionState::setLoginExtras(const LoginExtras& e) {
  std::lock_guard<std::mutex> lk(mu_);
  extras_ = e;
}

// ---------------------------------------------------------------- session

SamSession::SamSession(Config config, SamSessionState& state, SamReaderPort& reader,
                       SamSessionDelegate* delegate)
    : config_(std::move(config)), state_(state), reader_(reader), delegate_(delegate) {
  if (config_.terminalVersion.empty()) config_.terminalVersion = deviceSystemVersion();
}

bool SamSession::hasManagerServer() const {
  // An unset address and an empty one both count as no manager server. Code that dereferences
  // managerIP() relies on this test having passed.
  auto ip = state_.managerIP();
  return ip && !ip->empty();
}

std::filesystem::path SamSession::documents() const {
  return config_.documents.empty() ? platform::documentsDirectory() : config_.documents;
}

LocalTime SamSession::now() const {
  return config_.localTime ? config_.localTime() : localTimeNow();
}

LoginIdentity SamSession::identity() const {
  LoginIdentity who;
  const auto account = state_.managerAccount();
  who.account = account.value_or("");
  // The password is read only when there is an account, so a login without an account carries an
  // empty one.
  who.password = account ? state_.managerPassword() : std::string();
  who.key = state_.loginKey();
  who.deviceSn = state_.deviceSn();
  who.businessData = state_.businessData();
  who.appId = config_.appId;
  return who;
}

std::optional<std::string> SamSession::encryptStringEncoding(const std::string& text) const {
  const auto key = state_.loginKey();
  if (!key) return std::nullopt;
  return sealTextHex(*key, text);
}

void SamSession::sendSamDelay() {
  // Loaded once, so the null test, the respondsTo query and the call all use the same delegate
  // even if it is replaced meanwhile.
  auto* d = delegate_.load();
  if (d && d->respondsTo(SamDelegateOp::SamDelay))
    d->samDelay(static_cast<std::int64_t>(state_.authDelay()));
}

// ---------------------------------------------------------------- manager server

std::optional<nlohmann::json> SamSession::getServerList() {
  // The caller must have checked hasManagerServer(), since the address is dereferenced below. A
  // failed connection falls back to the list saved on disk, while a refusal by the server does
  // not.
  auto json = dicToJsonData(serverListRequestJson(identity()));
  if (!json) {
    clearSamServiceIP();
    return std::nullopt;
  }
  const Bytes frame = requestFrame(kCmdServerList, *json);
  platform::logDebug(platform::stringPrintf("Dataslen:%ld", static_cast<long>(json->size())));
  BSDSocket socket;
  socket.setDumpRequests(false);  // the body carries the sealed password
  if (!socket.connectToServer(kConnectTimeoutSeconds, *state_.managerIP(),
                              std::to_string(state_.managerPort()))) {
    if (auto cached = readServerListFile(documents() / kServerListFileName)) return cached;
    clearSamServiceIP();
    return std::nullopt;
  }
  auto reply = exchangeOnce(socket, frame);
  socket.disConnect();
  auto handled = handleServerListReply(reply ? std::span<const std::uint8_t>(*reply)
                                             : std::span<const std::uint8_t>());
  if (handled.kind == ServerListReplyKind::Refused) {
    clearSamServiceIP();
    return std::nullopt;
  }
  // Unlike a refusal, this leaves both the SAM address and the saved list as they are.
  if (handled.kind == ServerListReplyKind::NoServices) return std::nullopt;
  writeServerListFile(documents() / kServerListFileName, handled.services);
  return handled.services;
}

int SamSession::getSamService() {
  static std::mutex refreshMu;  // one refresh at a time in the process
  // Held across the network request, so a second caller waits and then reads the stamp stored by
  // the first. Returns 0 when no refresh is due or a list was obtained, -1 without a manager
  // server or a list, and -3 for an empty list.
  std::lock_guard<std::mutex> refreshLock(refreshMu);
  if (!hasManagerServer()) return -1;
  auto& defaults = platform::UserDefaults::standard();
  const int stamp = refreshStamp(now());
  const auto stored = defaults.integerForKey(kRefreshStampKey);
  platform::logDebug(std::string("isEnable:") + (state_.isEnable() ? "yes" : "no"));
  const bool hasEntries =
      serverListCount(readServerListFile(documents() / kServerListFileName)) > 0;
  // The range is tested before narrowing to int. A stored value of 250000, for instance, is
  // replaced by 0.
  const int storedStamp = (stored < -100000 || stored > 100000) ? 0 : static_cast<int>(stored);
  if (!listRefreshDue(stamp, storedStamp, hasEntries, state_.isEnable())) return 0;
  auto list = getServerList();
  // Taken again because the request may have lasted a while. It is stored before the list is
  // examined, so a failed attempt also updates the stamp.
  const int after = refreshStamp(now());
  defaults.setInteger(kRefreshStampKey, after);
  defaults.synchronize();
  platform::logDebug(platform::stringPrintf("%d", after));
  if (!list) return -1;
  if (list->empty()) {
    clearSamServiceIP();
    platform::logDebug("samServicesCount:0");
    return -3;
  }
  platform::logDebug(platform::stringPrintf("samServicesCount:%zu", list->size()));
  return 0;
}

std::int64_t SamSession::getServiceDelayPort(const std::string& host, std::int32_t port) {
  // The largest 64-bit value stands for a failed probe, so it compares as slower than a measured
  // delay.
  constexpr std::int64_t kNoDelay = 9223372036854775807LL;
  const auto t0 = platform::clock().now();
  const auto wall = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  auto json = dicToJsonData(delayProbeRequestJson(wall));
  if (!json) return kNoDelay;
  BSDSocket socket;
  if (!socket.connectToServer(kConnectTimeoutSeconds, host, std::to_string(port))) return kNoDelay;
  auto reply = exchangeOnce(socket, requestFrame(kCmdDelayProbe, *json));
  socket.disConnect();
  if (!reply || !delayProbeReplyOk(*reply)) return kNoDelay;
  // The time runs from before the request is built until after the disconnect, so it includes
  // connecting. The fraction is cut on return: 37.9 becomes 37.
  const double d = millisecondsSince(t0);
  platform::logDebug(platform::stringPrintf("%s:%d delay:%f", host.c_str(), port, d));
  return static_cast<std::int64_t>(d);
}

int SamSession::uploadLog(const std::string& date) {
  Bytes log;
  if (config_.log)
    if (auto l = config_.log->getLogWithDate(date)) log = std::move(*l);
  // A missing log is announced with size 0 rather than treated as an error. The size must be taken
  // from the same bytes that are sent below, because the server is told it in advance.
  LogUploadValues values{date, log.size(), config_.terminalId, config_.terminalVersion};
  auto json = dicToJsonData(logUploadRequestJson(identity(), values));
  if (!json || !hasManagerServer()) return -1;
  BSDSocket socket;
  socket.setDumpRequests(false);
  if (!socket.connectToServer(kConnectTimeoutSeconds, *state_.managerIP(),
                              std::to_string(state_.managerPort())))
    return -1;
  auto first = exchangeOnce(socket, requestFrame(kCmdLogUpload, *json));
  // The log itself is sent only after the server accepts the announcement. -2 means it did not, -3
  // that sending the log or its final status failed, and -1 that nothing was exchanged.
  if (!first || !statusReplyOk(*first)) {
    socket.disConnect();
    return -2;
  }
  // The whole day log, as FILE_SIZE announced it: what one exchange cannot
  // carry goes out first as plain writes, the rest with the exchange.
  constexpr std::size_t kExchangeMax = 0xFFFF;
  std::span<const std::uint8_t> rest(log);
  // A log of 100000 bytes sends its first 34465 here and its last 65535 in the exchange, so the
  // bytes go out in their original order and the final status is read after the last of them.
  if (rest.size() > kExchangeMax) {
    const int fd = socket.srvSocket();
    if (fd < 0 || !writeAll(fd, rest.first(rest.size() - kExchangeMax))) {
      socket.disConnect();
      return -3;
    }
    rest = rest.last(kExchangeMax);
  }
  auto second = exchangeOnce(socket, Bytes(rest.begin(), rest.end()));
  socket.disConnect();
  if (!second || !statusReplyOk(*second)) return -3;
  return 0;
}

// ---------------------------------------------------------------- SAM server

int SamSession::authenticate(ServerSocket& socket) {
  ReaderDescription reader{reader_.getFactory(), reader_.getVer(), reader_.getModel(),
                           reader_.getProductDate(), reader_.getSn()};
  AuthenticationValues values;
  // Stored before the exchange, so the state describes the current reader even when the login
  // fails.
  state_.setReaderDescription(reader);
  values.sequence = state_.currentUUID();
  const auto extras = state_.loginExtras();
  values.crmSn = extras.crmSn;
  values.token = extras.token;
  values.redisServer = extras.redisServer;
  values.netDelayMs = state_.authDelay();
  values.terminal = config_.terminal;
  values.terminalVersion = config_.terminalVersion;
  std::string signature;
  auto json = dicToJsonData(authenticationRequestJson(identity(), reader, values, &signature));
  // The request builder fills in the signature, and it is kept whether or not the JSON could be
  // made.
  state_.setSignature(signature);
  if (!json) {
    clearSamServiceIP();
    return -1;
  }
  socket.setDumpRequests(false);  // the body carries the sealed password
  auto reply = exchangeOnce(socket, requestFrame(kCmdAuthentication, *json));
  // Switched back on because the same socket goes on to carry the relay frames.
  socket.setDumpRequests(true);
  // A failed exchange is passed on as an empty reply, so the handler chooses the return code and
  // the disconnect for that case too.
  auto handled = handleAuthenticationReply(reply ? std::span<const std::uint8_t>(*reply)
                                                 : std::span<const std::uint8_t>());
  if (handled.disconnect) socket.disConnect();
  return handled.code;
}

int SamSession::getReadrKey(const std::string& factory) {
  // Uses a connection of its own, closed before the key is handed to the reader, so the socket
  // that readid creates is untouched. Returns -9 when there is no connection, -1 when the reply
  // holds no key and 0 once the reader has it.
  BSDSocket socket;
  const std::string host = state_.samServiceIP();
  if (host.empty() ||
      !socket.connectToServer(kConnectTimeoutSeconds, host, std::to_string(state_.samServicePort()))) {
    // Without a manager server the address is kept, as there is no server list to choose another
    // from.
    if (hasManagerServer()) clearSamServiceIP();
    sendSamDelay();
    return -9;
  }
  auto reply = exchangeOnce(socket, requestFrame(kCmdReaderKey, Bytes(factory.begin(), factory.end())));
  socket.disConnect();
  auto key = handleReaderKeyReply(reply ? std::span<const std::uint8_t>(*reply)
                                        : std::span<const std::uint8_t>());
  if (!key) return -1;
  reader_.setKey(*key);
  return 0;
}

std::optional<std::string> SamSession::getFastestSamServer() const {
  std::string text;
  // The text is returned as stored; readid splits it into host and port.
  if (!platform::readFile(documents() / kFastestServerFileName, text)) return std::nullopt;
  return text;
}

int SamSession::readidPortRetrySn(const std::string& host, std::int32_t port, std::int32_t,
                                  const std::string& sn) {
  // The address replaces whatever the state held, so readid skips its own choice of server unless
  // host is empty. sn becomes the current UUID, which authenticate sends as the login sequence.
  // The unnamed third argument is not used.
  state_.setSamServiceIP(host);
  state_.setSamServicePort(port);
  state_.setCurrentUUID(sn);
  return readid(0);
}

int SamSession::readidPortTokenRedisServerSnCrmSn(const std::string& host, std::int32_t port,
                                                  const std::string& token,
                                                  const std::string& redisServer,
                                                  const std::string& sn, const std::string& crmSn) {
  // Set before the read starts because authenticate takes them from the state. They stay there, so
  // a later read through the shorter overload uses them as well.
  state_.setLoginExtras({token, redisServer, crmSn});
  return readidPortRetrySn(host, port, 0, sn);
}

int SamSession::readid(int) {
  // Declared outside the try block so the code after the handlers can still disconnect it.
  std::unique_ptr<ServerSocket> socket;
  try {
    // 1. The SAM address.
    if (state_.samServiceIP().empty() && hasManagerServer()) {
      if (auto fastest = getFastestSamServer(); fastest && !fastest->empty()) {
        // The stored text has the form host:port, optionally with more fields after another colon:
        // "host:8000:37" gives port 8000. A port that does not parse becomes 0, whereas a missing
        // colon ends the read with -99.
        const auto colon = fastest->find(':');
        if (colon == std::string::npos) {
          platform::logError("FastestServer holds no port");
          return -99;
        }
        const auto rest = fastest->substr(colon + 1);
        std::int32_t port = 0;
        try {
          port = static_cast<std::int32_t>(std::stol(rest.substr(0, rest.find(':'))));
        } catch (const std::exception&) {
          port = 0;
        }
        state_.setSamServiceIP(fastest->substr(0, colon));
        state_.setSamServicePort(port);
      }
      // Reached with an empty address when the stored choice is missing or empty; the configured
      // fallback then applies.
      if (state_.samServiceIP().empty()) {
        state_.setSamServiceIP(config_.fallbackHost);
        state_.setSamServicePort(config_.fallbackPort);
      }
    }
    // With a manager server an address that is still empty passes this point and ends as -9 at the
    // connect step, after the card has been opened.
    if (state_.samServiceIP().empty() && !hasManagerServer()) {
      sendSamDelay();
      return -10;
    }
    // 2. The connection object.
    const bool envelope = state_.managerAccount() == std::string(kEnvelopeAccount);
    if (envelope)
      socket = std::make_unique<BSDSocket_VornelChina>();
    else
      socket = std::make_unique<BSDSocket>();
    const bool telecom = reader_.isTelecomReader();
    // 3. Telecom readers fetch their key first; the result is not consulted.
    if (telecom) getReadrKey(reader_.getFactory());
    // 4. Open the card.
    platform::logDebug("sn:" + state_.deviceSn());
    platform::logDebug("OPENID");
    Bytes r;
    const int opened = telecom ? reader_.read_dlwx0(r) : reader_.openid(r);
    (void)opened;
    platform::logDebug(platform::stringPrintf("len:%zu", r.size()));
    // An oversized answer is emptied so that the test below handles it as a failed open.
    if (r.size() > kReaderFrameMax) r.clear();
    if (r.size() > 5) platform::logDebug(platform::stringPrintf("status:%#X", r[5]));
    // The frame decides, not the return code: it must be longer than the 7 bytes of framing, so it
    // holds at least one data byte, and its status at offset 5 must be 0.
    if (r.size() <= 7 || r[5] != 0) {
      // The reader is told to close even though the open failed, by the call that matches the way
      // it was opened.
      Bytes closeReply;
      if (telecom)
        reader_.close_dlwx_reader();
      else
        reader_.closeid(closeReply);
      sendSamDelay();
      return -4;
    }
    // 5. Connect.
    const std::string host = state_.samServiceIP();
    // An empty host never connects; it is not looked up.
    if (host.empty() || !socket->connectToServer(kConnectTimeoutSeconds, host,
                                                 std::to_string(state_.samServicePort()))) {
      if (hasManagerServer()) clearSamServiceIP();
      sendSamDelay();
      platform::logInfo("连接服务器失败！");
      return -9;
    }
    // 6. Log in.
    const int auth = authenticate(*socket);
    if (auth != 0) {
      sendSamDelay();
      return auth;
    }
    // 7. Relay, then 8. close.
    const int result = relay(*socket, r);
    Bytes closeReply;
    if (telecom)
      reader_.close_dlwx_reader();
    else
      reader_.closeid(closeReply);
    socket->disConnect();
    sendSamDelay();
    return result;
  } catch (const std::exception& e) {
    platform::logError(std::string("readid: ") + e.what());
  } catch (...) {
    platform::logError("readid: unknown exception");
  }
  // The pointer is still null if the exception came before step 2.
  if (socket) socket->disConnect();
  return -99;
}

int SamSession::relay(ServerSocket& socket, Bytes& r) {
  const bool envelope = state_.managerAccount() == std::string(kEnvelopeAccount);
  const bool telecom = reader_.isTelecomReader();
  // Returned when kMaxExchanges rounds pass without a result frame, the same code as for a missing
  // reply. A bad status or unexpected command gives -5, and a failed reader step gives -6.
  int result = -3;
  std::uint8_t previousCmd = 0;
  for (int exchangeNo = 0; exchangeNo < kMaxExchanges; ++exchangeNo) {
    const auto t0 = platform::clock().now();
    // Overwrites the last byte of the reader's frame, where the check byte sits. This must precede
    // the sealing, which encrypts r as it stands.
    if (!r.empty()) r.back() = 0x11;
    Bytes request = r;
    if (envelope) {
      auto sealed = envelope_.packMsgInStep(r, 2);
      request = sealed.value_or(Bytes());
    }
    auto reply = exchangeOnce(socket, request);
    Bytes s = reply.value_or(Bytes());
    if (envelope && reply) {
      s = envelope_.unPackMsgInStep(s, 2).value_or(Bytes());
      if (platform::logEnabled(platform::LogLevel::Debug))
        platform::logDebug("unPack:" + dataDescription(s));
    }
    const double d = millisecondsSince(t0);
    // previousCmd is the command of the server frame before this one, so d is kept when this round
    // trip carried the answer to a read step. It is stored before the reply is tested, so a failed
    // exchange counts too. sendSamDelay reports the value, and the next login sends it.
    if (previousCmd == kCmdReadStep) state_.setAuthDelay(d);
    if (!reply) return -3;
    auto frame = getPackage(s);
    // Without a frame both values read as 0, which passes the status test. The uses of frame below
    // therefore rely on none of the command constants tested there being 0.
    const std::uint8_t status = frame ? frame->status() : 0;
    const std::uint8_t cmd = frame ? frame->cmd() : 0;
    platform::logDebug(platform::stringPrintf("status:%#X", status));
    if (status != 0) return -5;
    previousCmd = cmd;
    if (cmd == kCmdAuthStep || cmd == kCmdReadStep) {
      // Serialised afresh, so the reader receives a newly computed check byte instead of the one
      // the server sent.
      const Bytes rebuilt = frame->getAllDatas();
      Bytes answer;
      int rc;
      if (cmd == kCmdAuthStep)
        rc = telecom ? reader_.read_dlwx2(rebuilt, answer) : reader_.authid(rebuilt, answer);
      else
        rc = telecom ? reader_.read_dlwx3(rebuilt, answer) : reader_.readinfo(rebuilt, answer);
      if (rc != 0 || answer.size() > kReaderFrameMax) return -6;
      // The reader's answer becomes the request of the next round.
      r = std::move(answer);
      continue;
    }
    if (cmd == kCmdCardRecord || cmd == kCmdCardText || cmd == kCmdCardJson)
      return handleResult(*frame);
    return -5;
  }
  return result;
}

int SamSession::handleResult(const DataPackage& frame) {
  // One load serves the whole result, so the respondsTo queries and the calls go to the same
  // delegate.
  auto* d = delegate_.load();
  auto responds = [&](SamDelegateOp op) { return d && d->respondsTo(op); };
  const Bytes& data = frame.datas();
  if (frame.cmd() == kCmdCardRecord) {
    const auto loginKey = state_.loginKey();
    // Without a login key the record cannot be opened here, so the delegate gets the data as
    // received and the read still counts as successful.
    if (!loginKey) {
      if (responds(SamDelegateOp::IdRespon)) d->idRespon(data);
      return 0;
    }
    // Starts as a copy of the received data, so a block that does not open is still parsed as it
    // came; the length checks in parseSamCardRecord then decide whether it is refused.
    Bytes plain = data;
    if (auto opened = openSealedBlock(*loginKey, data))
      plain = std::move(*opened);
    else
      platform::logWarn("解密身份证信息异常:the card record could not be opened");
    auto record = parseSamCardRecord(plain);
    if (!record) {
      platform::logWarn(platform::stringPrintf("card record of %zu bytes is too short", plain.size()));
      return -5;
    }
    if (record->dn) platform::logCardData("DN:" + HexUtil::bytesToHexStringOffsetLength(*record->dn, 0, 16));
    const std::string text = samCardText(*record);
    if (responds(SamDelegateOp::IdInfo)) d->idInfo(text);
    if (responds(SamDelegateOp::IdPhoto)) d->idPhoto(record->portrait);
    return 0;
  }
  if (frame.cmd() == kCmdCardText) {
    platform::logDebug(platform::stringPrintf("dataLen:%zu", data.size()));
    // Empty or malformed text ends the read with -5 before the delegate is called.
    if (data.empty() || !validUtf8(data)) return -5;
    const std::string text(data.begin(), data.end());
    platform::logCardData(platform::stringPrintf("xmlStrLen:%zu", text.size()));
    if (responds(SamDelegateOp::IdXML3DesStr)) d->idXML3DesStr(text);
    const auto name = reader_.probedReaderName();
    // Beeps when no name was probed, or when the name is neither empty nor "X-SR".
    if (!name || (!name->empty() && *name != "X-SR")) {
      SamReaderPort* reader = &reader_;
      // Queued so that the result does not wait for the beep. The lambda holds a bare pointer, so
      // the reader port must outlive the queued call.
      platform::globalQueue().async([reader] { reader->setBeep(); });
    }
    return 0;
  }
  // F4: always opened, with 16 zero bytes when there is no login key.
  const LoginKey key = state_.loginKey().value_or(LoginKey{});
  Bytes plain = data;
  if (auto opened = openSealedBlock(key, data)) plain = std::move(*opened);
  // Text that is not valid UTF-8 becomes an empty string, and the delegate is still called with 0
  // returned, unlike the card text case above, which fails with -5.
  std::string text = validUtf8(plain) ? std::string(plain.begin(), plain.end()) : std::string();
  platform::logCardData(platform::stringPrintf("%zu: ", text.size()) + text);
  if (responds(SamDelegateOp::IdMobileJsonStr)) d->idMobileJsonStr(text);
  return 0;
}

}  // namespace sr
