/*
 * Plays the manager and SAM servers of the SR card reader protocol on loopback TCP. Each server
 * has one thread that serves a connection to its end before accepting the next, so a client that
 * stays connected holds up the others. A manager connection answers requests in a loop, while a
 * SAM connection runs from the login through the challenge and the card rounds to the final
 * result. The config and the logs are shared with other threads under mu_, and stopFd_ wakes the
 * accept and receive waits for shutdown. The set starts its SAM servers before the manager, whose
 * list names their ports.
 */
#include "sim/servers/sr_sim_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "SRIDCardReader/servers/data_package.h"
#include "SRIDCardReader/codec/hex_util.h"
#include "SRIDCardReader/servers/idcard_msg.h"
#include "SRIDCardReader/servers/sam_card_record.h"
#include "SRIDCardReader/servers/sealed_block.h"
#include "SRIDCardReader/servers/server_requests.h"
#include "platform/log.h"
#include "records/id2txt.h"

namespace sim::servers {

using sr::Bytes;

namespace {

constexpr const char* kPrefix = "sim.srServers.";

// One table serves both directions. A fault without a row here could not be chosen by a setting
// and would be reported as "none".
const std::vector<std::pair<SrServerFault, const char*>>& faultNames() {
  static const std::vector<std::pair<SrServerFault, const char*>> n = {
      {SrServerFault::None, "none"},
      {SrServerFault::ListRefused, "listRefused"},
      {SrServerFault::ListEmpty, "listEmpty"},
      {SrServerFault::ListMissing, "listMissing"},
      {SrServerFault::LoginRefused, "loginRefused"},
      {SrServerFault::LoginMalformed, "loginMalformed"},
      {SrServerFault::LoginWrongCommand, "loginWrongCommand"},
      {SrServerFault::BadSignature, "badSignature"},
      {SrServerFault::RelayStatus, "relayStatus"},
      {SrServerFault::UnknownCommand, "unknownCommand"},
      {SrServerFault::CloseMidFrame, "closeMidFrame"},
      {SrServerFault::CloseMidRelay, "closeMidRelay"},
      {SrServerFault::Silence, "silence"},
      {SrServerFault::Garbled, "garbled"},
      {SrServerFault::LengthBelowTwo, "lengthBelowTwo"},
      {SrServerFault::LengthBeyondBytes, "lengthBeyondBytes"},
      {SrServerFault::LengthOver5000, "lengthOver5000"},
      {SrServerFault::DamagedF2, "damagedF2"},
      {SrServerFault::Refuse, "refuse"},
  };
  return n;
}

// Empty text, bad hexadecimal and any length but 16 bytes (32 digits) all give no key, which the
// login code treats as an account that works without one.
std::optional<sr::LoginKey> keyOf(const std::string& hex) {
  if (hex.empty()) return std::nullopt;
  auto b = sr::HexUtil::hexStringToByte(hex);
  if (!b || b->size() != 16) return std::nullopt;
  return sr::loginKeyFromBytes(*b);
}

Bytes frame(std::uint8_t cmd, std::uint8_t status, Bytes data) {
  sr::DataPackage p;
  p.setCmd(cmd);
  p.setStatus(status);
  p.setDatas(std::move(data));
  return p.getAllDatas();
}

Bytes jsonFrame(std::uint8_t cmd, std::uint8_t status, const nlohmann::json& j) {
  const std::string t = j.dump(2);
  return frame(cmd, status, Bytes(t.begin(), t.end()));
}

// Port 0 lets the system pick a free port, and getsockname() reads back the real number. On
// failure the result is -1 and *port is left untouched.
int listenLoopback(int wantedPort, int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(wantedPort));
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(fd, 16) < 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) < 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

std::optional<SrServerFault> srServerFaultFromName(const std::string& name) {
  for (const auto& [f, n] : faultNames())
    if (name == n) return f;
  return std::nullopt;
}

std::string srServerFaultName(SrServerFault f) {
  for (const auto& [g, n] : faultNames())
    if (g == f) return n;
  return "none";
}

// ------------------------------------------------------------------ settings

SimSrServerConfig simSrServerConfigFromSettings(platform::Settings& s) {
  struct Def {
    const char* key;
    nlohmann::json value;
    bool secret;
    std::optional<platform::SettingRange> range = std::nullopt;
  };
  constexpr platform::SettingRange kCode{-2147483648.0, 2147483647.0, true};  // a CODE the client reads as int
  static const std::vector<Def> defs = {
      {"enabled", true, false},
      {"account", "zudizarerur", false},
      {"password", "kod47Pzr-ex", true},
      {"key", "9F17B4E2C80A6D35F1E94B7C02A8D6F3", true},
      {"envelopeAccount", "vornel_china", false},
      {"envelopePassword", "qe3%_Wpz", true},
      {"envelopeKey", "A04B7C91E3D5F26B8C17E0A94D3B52C6", true},
      {"envelopeSealKey", "4f27c0e93a5d81b6e2f4097ac35d18b9", true},
      {"readerKey", "5A17C3E98B2D40F61E9C7B3A05D2E8F4", true},
      {"rounds", 4, false, platform::SettingRange{2, 1000, true}},
      {"result", "F2", false},
      {"fault", "none", false},
      {"loginCode", -20, false, kCode},
      {"signatureCode", 1003, false, kCode},
      {"slowMs", 0, false, platform::SettingRange{0, 600000, true}},
      {"list", nullptr, false},
      {"managerPort", 0, false, platform::kPortRange},
      {"samPort", 0, false, platform::kPortRange},
      {"samCount", 1, false, platform::SettingRange{1, 16, true}},
  };
  // Unknown keys under the prefix are warned about by the start-up check,
  // which knows every key registered here.
  for (const auto& d : defs) {
    // registerDefault() is given either a range or the secret flag. No row needs both, as the
    // secret ones are all texts without a range.
    const std::string key = std::string(kPrefix) + d.key;
    if (d.range)
      s.registerDefault(key, d.value, *d.range);
    else
      s.registerDefault(key, d.value, d.secret);
    if (d.secret) s.markSecret(key);
  }
  // A value of another type, or a number out of its range, gives the default
  // after one warning.
  auto get = [&](const char* k) { return s.checked(std::string(kPrefix) + k); };
  SimSrServerConfig c;
  // The last member says whether the account talks in envelopes: this one sends plain frames, the
  // next one wraps its relay messages.
  c.logins.push_back({get("account").get<std::string>(), get("password").get<std::string>(),
                      get("key").get<std::string>(), false});
  c.logins.push_back({get("envelopeAccount").get<std::string>(),
                      get("envelopePassword").get<std::string>(),
                      get("envelopeKey").get<std::string>(), true});
  c.envelopeSealKey = get("envelopeSealKey").get<std::string>();
  c.readerKey = get("readerKey").get<std::string>();
  c.rounds = static_cast<int>(get("rounds").get<std::int64_t>());
  c.result = get("result").get<std::string>();
  const auto faultName = get("fault").get<std::string>();
  if (auto f = srServerFaultFromName(faultName))
    c.fault = *f;
  else
    platform::logWarn("setting sim.srServers.fault: unknown fault " + faultName);
  c.loginCode = static_cast<int>(get("loginCode").get<std::int64_t>());
  c.signatureCode = static_cast<int>(get("signatureCode").get<std::int64_t>());
  c.slowMs = static_cast<int>(get("slowMs").get<std::int64_t>());
  // Null stands for "not configured"; SimSrServerSet then fills in the addresses of its own SAM
  // servers.
  c.list = get("list");
  c.managerPort = static_cast<int>(get("managerPort").get<std::int64_t>());
  c.samPort = static_cast<int>(get("samPort").get<std::int64_t>());
  return c;
}

// ------------------------------------------------------------------ connection

struct SimSrServer::Conn {
  // Borrowed: run() closes it after serve() returns.
  int fd;
  // Nobody reads this descriptor, so after the destructor's one write it stays readable and each
  // later wait ends at once too.
  int stopFd;
  // TCP keeps no message borders, so one receive may bring the end of one message and the start of
  // the next; the surplus waits here.
  Bytes pending;  // bytes received and not yet taken

  // Waits until fd is readable (or the server stops); false on stop.
  bool waitReadable() {
    struct pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
      const int n = platform::clock().poll(p, 2, platform::kForever);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      // A stop wins even if data has arrived at the same time.
      if (p[1].revents) return false;
      return true;
    }
  }
  // Receives what has arrived (at least one byte); false when the peer
  // closed, a read failed or the server stops.
  bool fill() {
    std::uint8_t buf[8192];
    for (;;) {
      if (!waitReadable()) return false;
      const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r > 0) {
        pending.insert(pending.end(), buf, buf + r);
        return true;
      }
      if (r == 0) return false;
      if (errno != EINTR && errno != EAGAIN) return false;
    }
  }
  // All or nothing: on false, out is not written and pending keeps what did arrive.
  bool readExact(std::uint8_t* out, std::size_t n) {
    while (pending.size() < n)
      if (!fill()) return false;
    std::copy(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n), out);
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
    return true;
  }
  // One frame (55 ...) or envelope (A0 ...) whole; none when the peer closed
  // or sent something else (*garbled set).
  std::optional<Bytes> readMessage(bool* garbled) {
    *garbled = false;
    // Three bytes reach the end of an envelope's length field. A frame's length sits one byte
    // further on, hence the fourth byte below.
    while (pending.size() < 3)
      if (!fill()) return std::nullopt;
    std::size_t total;
    if (pending[0] == 0x55) {
      while (pending.size() < 4)
        if (!fill()) return std::nullopt;
      // The little-endian length counts command, status and data; the 5 covers 55 AA, the length
      // itself and the check byte. An A4 request with 8 data bytes has length 10 and is 15 bytes
      // long.
      total = (pending[2] | (std::size_t{pending[3]} << 8)) + 5;
    } else if (pending[0] == 0xA0) {
      // The 4 covers A0, the two length bytes and one more byte that the length does not count.
      total = (pending[1] | (std::size_t{pending[2]} << 8)) + 4;
    } else {
      *garbled = true;
      return std::nullopt;
    }
    // A 16-bit length keeps this allocation at 65540 bytes or less.
    Bytes m(total);
    if (!readExact(m.data(), total)) return std::nullopt;
    return m;
  }
  bool write(const Bytes& b) {
    std::size_t done = 0;
    while (done < b.size()) {
      // MSG_DONTWAIT turns a full send buffer into EAGAIN, so the waiting is done through the
      // platform clock below. MSG_NOSIGNAL makes a closed peer an error instead of a SIGPIPE,
      // which would end the process by default.
      const ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      struct pollfd p = {fd, POLLOUT, 0};
      if (platform::clock().poll(&p, 1, platform::kForever) <= 0) return false;
    }
    return true;
  }
  // Waits until the peer closes (or the server stops), dropping what it sends.
  void drainUntilClosed() {
    while (fill()) pending.clear();
  }
};

// ------------------------------------------------------------------ server

SimSrServer::SimSrServer(Kind kind, SimSrServerConfig config)
    : kind_(kind), config_(std::move(config)) {
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int wanted = kind == Kind::Manager ? config_.managerPort : config_.samPort;
  listenFd_ = listenLoopback(wanted, &port_);
  // No thread is started from here on, and listenFd_ stays negative; the destructor allows for
  // both, as it does for the Refuse fault.
  if (listenFd_ < 0) {
    platform::logError("simulated SR server: cannot listen on port " + std::to_string(wanted));
    return;
  }
  if (config_.fault == SrServerFault::Refuse) {
    // A port of ours on which nothing listens: connections are refused.
    ::close(listenFd_);
    listenFd_ = -1;
    return;
  }
  // The thread counts as busy until it first waits on the clock: a virtual
  // clock must not move past a client's time-out before the server listens.
  platform::activity::add(1);
  // Started last, because run() uses listenFd_ and stopFd_ without a lock.
  thread_ = std::thread([this] {
    platform::activity::TrackThread tracked;
    platform::activity::take(1);
    run();
  });
}

SimSrServer::~SimSrServer() {
  // Wake, join, then close. Closing the descriptors before the join would leave the thread polling
  // numbers that the system may already have given to another file.
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  ::close(stopFd_);
}

void SimSrServer::run() {
  for (;;) {
    struct pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    const int n = platform::clock().poll(p, 2, platform::kForever);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || p[1].revents) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept, such as a client that gave up early, costs only that connection.
    if (fd < 0) continue;
    // Counted before serve(), because serveSam() builds its challenge from this number.
    ++connections_;
    serve(fd);
    ::close(fd);
  }
}

// Returns a copy, so a handler works on one consistent set of values while the setters change the
// original.
SimSrServerConfig SimSrServer::config() const {
  std::lock_guard<std::mutex> lk(mu_);
  return config_;
}
// Refuse is acted on only in the constructor; setting it here does not close a port that already
// listens.
void SimSrServer::setFault(SrServerFault f) {
  std::lock_guard<std::mutex> lk(mu_);
  config_.fault = f;
}
// A SAM connection reads this once at its start, so a relay under way keeps its count. Values
// below 2 act as 2.
void SimSrServer::setRounds(int rounds) {
  std::lock_guard<std::mutex> lk(mu_);
  config_.rounds = rounds;
}
// Read again at each exchange, so a change can still reach a relay that is under way.
void SimSrServer::setResult(const std::string& result) {
  std::lock_guard<std::mutex> lk(mu_);
  config_.result = result;
}
void SimSrServer::setLoginCode(int code) {
  std::lock_guard<std::mutex> lk(mu_);
  config_.loginCode = code;
}
void SimSrServer::setSlowMs(int ms) {
  std::lock_guard<std::mutex> lk(mu_);
  config_.slowMs = ms;
}
// A null list makes the manager send an empty one; the SAM addresses are filled in only when the
// set is constructed.
void SimSrServer::setList(nlohmann::json list) {
  std::lock_guard<std::mutex> lk(mu_);
  config_.list = std::move(list);
}

std::vector<std::string> SimSrServer::received() const {
  std::lock_guard<std::mutex> lk(mu_);
  return {received_.begin(), received_.end()};
}
std::vector<std::string> SimSrServer::violations() const {
  std::lock_guard<std::mutex> lk(mu_);
  return {violations_.begin(), violations_.end()};
}
// Set for each login whose BODY is a JSON object, before the account is checked, so refused logins
// show up here too.
nlohmann::json SimSrServer::lastLoginBody() const {
  std::lock_guard<std::mutex> lk(mu_);
  return lastLoginBody_;
}

// Keeps the newest kLogLimit lines and drops the oldest.
void SimSrServer::note(std::string line) {
  std::lock_guard<std::mutex> lk(mu_);
  received_.push_back(std::move(line));
  while (received_.size() > kLogLimit) received_.pop_front();
}

// Takes mu_ itself, which is why checkLogin() leaves its locked block before it reports anything.
void SimSrServer::violation(std::string line) {
  platform::logWarn("simulated SR server: client violation: " + line);
  std::lock_guard<std::mutex> lk(mu_);
  violations_.push_back(std::move(line));
  while (violations_.size() > kLogLimit) violations_.pop_front();
}

// Returns null after recording why the login fails. The pointer leads into config_.logins and
// outlives the lock because none of the setters touches that list.
const SimLogin* SimSrServer::checkLogin(const nlohmann::json& body, const char* what) {
  const auto account = body.value("ACCESS_ACCOUNT", std::string());
  const SimLogin* login = nullptr;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The loop does not stop at a match, so of two entries with the same account the last one
    // counts.
    for (const auto& l : config_.logins)
      if (l.account == account) login = &l;
  }
  if (!login) {
    violation(std::string(what) + ": unknown account");
    return nullptr;
  }
  const auto sealed = body.value("ACCESS_PASSWORD", std::string());
  const auto key = keyOf(login->key);
  // Without a key there is nothing to unseal, so the account name decides alone; a password sent
  // anyway is noted but does not refuse the login.
  if (!key) {
    if (!sealed.empty()) violation(std::string(what) + ": a password sent without a login key");
    return login;
  }
  auto block = sr::HexUtil::hexStringToByte(sealed);
  // Bad hexadecimal and a block that does not open end up like a wrong password: one violation and
  // no login.
  auto plain = block ? sr::openSealedBlock(*key, *block) : std::nullopt;
  if (!plain || std::string(plain->begin(), plain->end()) != login->password) {
    violation(std::string(what) + ": ACCESS_PASSWORD does not unseal to the password");
    return nullptr;
  }
  return login;
}

void SimSrServer::serve(int fd) {
  Conn c{fd, stopFd_, {}};
  bool garbled = false;
  auto first = c.readMessage(&garbled);
  // A client that closes before sending a whole message is not a violation; only an unknown first
  // byte is.
  if (!first) {
    if (garbled) violation("a request that is neither a frame nor an envelope");
    return;
  }
  if (kind_ == Kind::Manager)
    serveManager(c, *first);
  else
    serveSam(c, *first);
}

namespace {

// Sleeps on the platform clock, like the waits for the sockets, so a virtual clock covers this
// delay as well.
void pause(int ms) {
  if (ms > 0) platform::clock().sleepFor(std::chrono::milliseconds(ms));
}

std::optional<nlohmann::json> bodyOf(const sr::DataPackage& p) {
  // The final false makes the parser return a discarded value for bad JSON instead of throwing, so
  // malformed text simply gives no body.
  auto j = nlohmann::json::parse(p.datas().begin(), p.datas().end(), nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("BODY") || !j["BODY"].is_object())
    return std::nullopt;
  return j["BODY"];
}

}  // namespace

void SimSrServer::serveManager(Conn& c, const Bytes& firstMessage) {
  Bytes message = firstMessage;
  for (;;) {
    // Fetched for each request, so a fault set between two requests on one connection applies to
    // the second.
    const auto cfg = config();
    auto p = sr::DataPackage::readFrame(message);
    // readMessage() also lets envelopes through, but the manager takes plain frames only.
    if (!p || message[0] != 0x55) {
      violation("manager: a request that is not a frame");
      return;
    }
    if (p->status() != 0) violation("manager: a request with a non-zero status");
    const auto body = bodyOf(*p);
    pause(cfg.slowMs);
    if (p->cmd() == sr::kCmdServerList) {
      if (!body) {
        violation("manager: server-list request without a JSON BODY");
        c.write(frame(sr::kCmdRefused, 1, {}));
        return;
      }
      const SimLogin* login = checkLogin(*body, "server list");
      note(std::string("cmd=0x02 account=") + body->value("ACCESS_ACCOUNT", std::string()) +
           (login ? " ok" : " refused"));
      // The fault refuses a correct login as well; the line noted above still says "ok" for it.
      if (!login || cfg.fault == SrServerFault::ListRefused) {
        c.write(frame(sr::kCmdRefused, 1, {}));
        return;
      }
      nlohmann::json reply = {{"HEAD", {{"CODE", 0}}}, {"BODY", nlohmann::json::object()}};
      // ListEmpty sends an empty array and ListMissing leaves SERVICES out, so the client meets
      // the two cases separately.
      if (cfg.fault == SrServerFault::ListEmpty)
        reply["BODY"]["SERVICES"] = nlohmann::json::array();
      else if (cfg.fault != SrServerFault::ListMissing)
        reply["BODY"]["SERVICES"] = cfg.list.is_null() ? nlohmann::json::array() : cfg.list;
      c.write(jsonFrame(sr::kCmdServerList, 0, reply));
    } else if (p->cmd() == sr::kCmdDelayProbe) {
      note("cmd=0x06");
      c.write(jsonFrame(sr::kCmdDelayProbe, 0, {{"BODY", nlohmann::json::object()}}));
    } else if (p->cmd() == sr::kCmdLogUpload) {
      // Accepting only an unsigned number keeps negative, fractional and text sizes away from the
      // conversion below.
      if (!body || !body->contains("FILE_SIZE") || !body->at("FILE_SIZE").is_number_unsigned()) {
        violation("log upload: no FILE_SIZE");
        c.write(frame(sr::kCmdLogUpload, 1, {}));
        return;
      }
      const auto size = body->at("FILE_SIZE").get<std::uint64_t>();
      std::string account = body->value("ACCESS_ACCOUNT", std::string());
      bool ok = false;
      {
        // The upload carries its password as plain text, unlike the login, so it is compared
        // directly and no key is involved.
        std::lock_guard<std::mutex> lk(mu_);
        for (const auto& l : config_.logins)
          ok = ok || (l.account == account && l.password == body->value("ACCESS_PASSWORD", ""));
      }
      if (!ok) violation("log upload: unknown account or password");
      // An upload gets two replies: this one accepts or refuses it, and the one after the transfer
      // confirms that the bytes arrived.
      c.write(frame(sr::kCmdLogUpload, ok ? 0 : 1, {}));
      // 64 << 20 is 67108864 bytes (64 MiB). A larger size ends the connection before any buffer
      // is allocated for it.
      if (!ok || size > (64u << 20)) return;
      Bytes log(size);
      // The log follows as raw bytes without a frame. Reading it through the same buffer keeps any
      // part that arrived together with the request.
      if (size > 0 && !c.readExact(log.data(), log.size())) {
        violation("log upload: fewer bytes than FILE_SIZE");
        return;
      }
      note("cmd=0x32 file=" + body->value("FILE_NAME", std::string()) +
           " bytes=" + std::to_string(size));
      pause(cfg.slowMs);
      c.write(frame(sr::kCmdLogUpload, 0, {}));
    } else {
      violation("manager: unknown command " + std::to_string(p->cmd()));
      // The connection stays open after this refusal, and the next request is read as usual.
      c.write(frame(sr::kCmdRefused, 1, {}));
    }
    bool garbled = false;
    auto next = c.readMessage(&garbled);
    if (!next) return;
    message = std::move(*next);
  }
}

void SimSrServer::serveSam(Conn& c, const Bytes& firstMessage) {
  // This copy governs the login and the number of rounds; the relay fetches the config again at
  // each exchange.
  const auto cfg = config();
  const auto sealKey = keyOf(cfg.envelopeSealKey).value_or(sr::LoginKey{});
  const sr::IdcardMsg envelopeCodec(sealKey);
  Bytes message = firstMessage;
  if (message[0] == 0xA0) {
    violation("login sent in an envelope");
    // The login is noted as a violation but still opened, so the dialogue can go on. It uses step
    // 1, while the login reply and the relay use step 2.
    auto plain = envelopeCodec.unPackMsgInStep(message, 1);
    if (!plain) return;
    message = *plain;
  }
  auto p = sr::DataPackage::readFrame(message);
  if (!p) {
    violation("SAM: a request that is not a frame");
    return;
  }
  pause(cfg.slowMs);
  // A complete exchange of its own: it needs no login, and the connection ends after the reply.
  if (p->cmd() == sr::kCmdReaderKey) {
    note("cmd=0x0B factory=" + std::string(p->datas().begin(), p->datas().end()));
    auto key = sr::HexUtil::hexStringToByte(cfg.readerKey).value_or(Bytes(16, 0));
    c.write(frame(sr::kCmdReaderKey, 0, key));
    return;
  }
  if (p->cmd() != sr::kCmdAuthentication) {
    violation("SAM: first request is command " + std::to_string(p->cmd()) + ", not a login");
    c.write(frame(sr::kCmdRefused, 1, {}));
    return;
  }
  const auto body = bodyOf(*p);
  if (!body) {
    violation("login without a JSON BODY");
    // Answered as a login reply and not as a refused command, so the client gets a code to read.
    c.write(jsonFrame(sr::kCmdAuthenticationReply, 0, {{"HEAD", {{"CODE", cfg.loginCode}}}}));
    return;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    lastLoginBody_ = *body;
  }
  const SimLogin* login = checkLogin(*body, "login");
  // Later steps override earlier ones: an unknown login sets loginCode, a bad signature on a known
  // login sets signatureCode, and the LoginRefused fault replaces either.
  int code = 0;
  if (!login) code = cfg.loginCode;
  std::optional<sr::LoginKey> loginKey = login ? keyOf(login->key) : std::nullopt;
  if (login) {
    // The key is passed as an optional, so an account without one still has its signature checked.
    const std::string expected = sr::signatureFor(body->value("APP_ID", std::string()),
                                                  body->value("SEQUENCE", std::string()), loginKey);
    // The fault rejects a correct signature too, and records it as a violation like a real
    // mismatch.
    if (body->value("SIGNATURE", std::string()) != expected ||
        cfg.fault == SrServerFault::BadSignature) {
      violation("login: SIGNATURE does not match");
      code = cfg.signatureCode;
    }
  }
  if (cfg.fault == SrServerFault::LoginRefused) code = cfg.loginCode;
  note("cmd=0x00 account=" + body->value("ACCESS_ACCOUNT", std::string()) +
       " code=" + std::to_string(code));
  // Without a recognised login the account's style is not known, so the refusal goes out as a
  // plain frame.
  const bool envelope = login && login->envelope;
  // The cut and overlong frames further down bypass this and use c.write(), since their damage has
  // to be in the raw stream.
  auto send = [&](const Bytes& f) {
    if (!envelope) return c.write(f);
    auto sealed = envelopeCodec.packMsgInStep(f, 2);
    return sealed && c.write(*sealed);
  };
  Bytes loginReply;
  if (cfg.fault == SrServerFault::LoginMalformed)
    loginReply = jsonFrame(sr::kCmdAuthenticationReply, 0, {{"BODY", nlohmann::json::object()}});
  else if (cfg.fault == SrServerFault::LoginWrongCommand)
    loginReply = jsonFrame(0x07, 0, {{"HEAD", {{"CODE", 0}}}});
  else
    loginReply = jsonFrame(sr::kCmdAuthenticationReply, 0,
                           {{"HEAD", {{"CODE", code}, {"MSG", code == 0 ? "ok" : "refused"}}}});
  // The two faulty replies end the connection even when code is 0, because they carry no valid
  // acceptance for a relay to build on.
  if (!send(loginReply) || code != 0 || cfg.fault == SrServerFault::LoginMalformed ||
      cfg.fault == SrServerFault::LoginWrongCommand)
    return;

  // The relay: the card-open answer, then one A4 and rounds - 1 A5 rounds.
  const int rounds = std::max(2, cfg.rounds);
  std::array<std::uint8_t, 8> challenge{};
  // Differs from one connection to the next, with sums cut to a byte. When connections_ is 1 it
  // begins 31 + 3 = 0x22, then 0x33, then 0x44.
  for (std::size_t i = 0; i < 8; ++i)
    challenge[i] = static_cast<std::uint8_t>(connections_.load() * 31 + i * 17 + 3);
  // Each A5 answer replaces this card, so the result is built from the last one.
  std::optional<SimIdCard> card;
  for (int exchangeNo = 1;; ++exchangeNo) {
    bool garbled = false;
    auto msg = c.readMessage(&garbled);
    if (!msg) {
      if (garbled) violation("relay: a request that is neither a frame nor an envelope");
      return;
    }
    Bytes relayed = *msg;
    if (envelope) {
      // An envelope account has to keep to envelopes; a plain frame, or an envelope that does not
      // open, ends the relay.
      auto plain = (*msg)[0] == 0xA0 ? envelopeCodec.unPackMsgInStep(*msg, 2) : std::nullopt;
      if (!plain) {
        violation("relay: the envelope account sent a frame outside an envelope");
        return;
      }
      relayed = *plain;
    }
    if (relayed.empty() || relayed.back() != 0x11)
      violation("relay: the relayed frame does not end in 0x11");
    note(platform::stringPrintf("relay %d: %zu bytes", exchangeNo, relayed.size()));
    const auto now = config();
    pause(now.slowMs);
    if (exchangeNo == 1) {
      // These faults replace the challenge. Where a case continues, a client that goes on has its
      // next frame checked as the A4 answer, although it never received a challenge.
      switch (now.fault) {
        case SrServerFault::RelayStatus:
          send(frame(0xA4, 1, {}));
          continue;
        case SrServerFault::UnknownCommand:
          send(frame(0x3C, 0, {}));
          continue;
        case SrServerFault::CloseMidFrame: {
          Bytes f = a4Request(challenge);
          // The request has 15 bytes, so 7 go out: the header, command and status, and one byte of
          // the challenge.
          f.resize(f.size() / 2);
          c.write(f);
          return;
        }
        case SrServerFault::CloseMidRelay:
          return;
        case SrServerFault::Silence:
          // Holding the connection open makes the client run into its own time-out instead of
          // seeing a close.
          c.drainUntilClosed();
          return;
        case SrServerFault::Garbled:
          // The first byte is neither 0x55 nor 0xA0, so these bytes do not begin like a message of
          // either kind.
          send(Bytes{0x13, 0x37, 0x08, 0x00, 0xC3, 0x00, 0x9E, 0x41, 0x7A, 0x02, 0xFF, 0x5C, 0x61});
          continue;
        case SrServerFault::LengthBelowTwo:
          // A length of 1 cannot cover both command and status. The six bytes sent agree with it,
          // as 1 + 5 = 6.
          send(Bytes{0x55, 0xAA, 0x01, 0x00, 0xA4, 0x00});
          continue;
        case SrServerFault::LengthBeyondBytes: {
          // Length 0x64 announces 100 + 5 = 105 bytes, but only 20 are sent. The connection then
          // stays open, so the client waits for 85 that never come.
          Bytes f{0x55, 0xAA, 0x64, 0x00, 0xA4, 0x00};
          f.resize(20, 0x42);
          c.write(f);
          c.drainUntilClosed();
          return;
        }
        case SrServerFault::LengthOver5000: {
          // 0x1770 is 6000, and all 6005 bytes really follow, so the size alone is what the client
          // has to reject.
          Bytes f{0x55, 0xAA, 0x70, 0x17, 0xA4, 0x00};
          f.resize(6000 + 5, 0x42);
          c.write(f);
          c.drainUntilClosed();
          return;
        }
        default:
          break;
      }
      send(a4Request(challenge));
      continue;
    }
    if (exchangeNo == 2) {
      if (!a4AnswerMatches(relayed, challenge)) {
        violation("relay: the reader's A4 answer does not match the challenge");
        send(frame(0xA4, 2, {}));
        return;
      }
    } else {
      card = cardFromA5Answer(relayed);
      if (!card) {
        violation("relay: an A5 answer that holds no card");
        send(frame(0xA5, 2, {}));
        return;
      }
    }
    // With rounds = 4, exchanges 2, 3 and 4 send A5 requests numbered 1, 2 and 3, and exchange 5
    // goes on to the result.
    if (exchangeNo < rounds + 1) {
      // The number is cut to one byte, so in a long relay 255 is followed by 0. readerAnswer()
      // does not look at it.
      send(a5Request(static_cast<std::uint8_t>(exchangeNo - 1)));
      continue;
    }
    // Any text other than "F3" and "F4" selects the card record below. F3 is sent without sealing
    // by the login key.
    if (now.result == "F3") {
      auto t = records::parseId2Txt(card->id2Txt).value_or(records::Id2Txt{});
      const std::string xml = "<card><name>" + t.name + "</name><idNumber>" + t.idNumber +
                              "</idNumber></card>";
      send(frame(sr::kCmdCardText, 0, Bytes(xml.begin(), xml.end())));
    } else if (now.result == "F4") {
      auto t = records::parseId2Txt(card->id2Txt).value_or(records::Id2Txt{});
      const std::string json =
          nlohmann::json{{"name", t.name}, {"idNumber", t.idNumber}, {"address", t.address}}.dump();
      auto sealed = sr::sealBlock(loginKey.value_or(sr::LoginKey{}),
                                  std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
      // If sealing fails, the client still gets a frame with the right command, but without data.
      send(frame(sr::kCmdCardJson, 0, sealed.value_or(Bytes())));
    } else {
      Bytes record = sr::buildSamCardRecord(card->id2Txt, card->portrait,
                                            Bytes(card->dn.begin(), card->dn.end()));
      // Cut before sealing, so the client can still open the block and finds the damage only in
      // the record itself.
      if (now.fault == SrServerFault::DamagedF2) record.resize(200);
      // An account without a login key gets the record unsealed.
      Bytes data = loginKey ? sr::sealBlock(*loginKey, record).value_or(Bytes()) : record;
      send(frame(sr::kCmdCardRecord, 0, std::move(data)));
    }
    // The client closes first: closing here with its bytes still unread could reset the connection
    // and lose the result on the way.
    c.drainUntilClosed();
    return;
  }
}

// ------------------------------------------------------------------ set

SimSrServerSet::SimSrServerSet(SimSrServerConfig config, int samCount) {
  SimSrServerConfig samConfig = config;
  // At least one SAM server is made whatever the count says, so sam(0) exists for callers.
  for (int i = 0; i < std::max(1, samCount); ++i) {
    sams_.push_back(std::make_unique<SimSrServer>(SimSrServer::Kind::Sam, samConfig));
    samConfig.samPort = 0;  // only the first takes a configured port
  }
  // Has to follow the loop, since the ports are known only once the SAM servers listen. A
  // configured list, even an empty one, is kept as it is.
  if (config.list.is_null()) config.list = samList();
  manager_ = std::make_unique<SimSrServer>(SimSrServer::Kind::Manager, config);
}

nlohmann::json SimSrServerSet::samList() const {
  nlohmann::json list = nlohmann::json::array();
  // The port goes out as text, not as a JSON number. A server under the Refuse fault is listed
  // too, with the port it gave up.
  for (const auto& s : sams_) list.push_back({{"IP", s->host()}, {"PORT", std::to_string(s->port())}});
  return list;
}

}  // namespace sim::servers
