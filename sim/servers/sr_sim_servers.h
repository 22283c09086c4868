// Simulated SR manager server and SAM server on loopback.
//
// Both listen on 127.0.0.1, on a free port chosen at start (or the port
// configured), and serve one connection at a time on a thread of their own
// that waits only through the platform clock. They speak only the wire: the
// client reaches them through the SR login settings like any real server.
//
// Manager server: command 2 (server list: checks account and sealed
// password, answers BODY.SERVICES), 6 (delay probe), 50 (log upload: the
// JSON, then the raw log of FILE_SIZE bytes).
// SAM server: command 11 (reader key), command 0 (login: account, sealed
// password and SIGNATURE checked), then the card dialogue of
// sr_card_dialogue.h relayed through the client (A4, then A5 rounds) until it
// answers the card: F2 (the SAM card record sealed under the login key; bare
// when the account has no key), or on demand F3 (text) or F4 (sealed JSON).
// For the envelope account every relay frame travels in an IdcardMsg
// envelope, and so does its login answer.
//
// Each server keeps a bounded log of what it received and of every rule the
// client broke (violations).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "SRIDCardReader/codec/bytes.h"
#include "platform/clock.h"
#include "platform/settings.h"
#include "sim/servers/sr_card_dialogue.h"

namespace sim::servers {

// Faults on demand.
enum class SrServerFault {
  None,
  ListRefused,        // manager: command 0xFF
  ListEmpty,          // manager: SERVICES []
  ListMissing,        // manager: no SERVICES
  LoginRefused,       // SAM: HEAD.CODE = loginCode
  LoginMalformed,     // SAM: a login answer without HEAD
  LoginWrongCommand,  // SAM: a login answer with command 7
  BadSignature,       // SAM: takes the SIGNATURE as wrong (CODE signatureCode)
  RelayStatus,        // SAM: the first relay frame has status 1
  UnknownCommand,     // SAM: the first relay frame has command 0x3C
  CloseMidFrame,      // SAM: half of the first relay frame, then close
  CloseMidRelay,      // SAM: close after the first relay request
  Silence,            // SAM: never answers a relay request
  Garbled,            // SAM: a relay answer of random bytes (length field kept in bounds)
  LengthBelowTwo,     // SAM: a relay frame with length field 1
  LengthBeyondBytes,  // SAM: a relay frame announcing more bytes than are sent, then close
  LengthOver5000,     // SAM: a relay frame announcing 6000 bytes
  DamagedF2,          // SAM: F2 holding a record cut short (sealed properly)
  Refuse,             // both: connections refused (nothing listens)
};
std::optional<SrServerFault> srServerFaultFromName(const std::string& name);
std::string srServerFaultName(SrServerFault f);

struct SimLogin {
  std::string account;
  std::string password;
  std::string key;  // 32 hexadecimal digits; empty: no login key
  bool envelope = false;
};

struct SimSrServerConfig {
  std::vector<SimLogin> logins;
  std::string envelopeSealKey;        // IdcardMsg key, 32 hex digits
  std::string readerKey;              // answer of command 11, 32 hex digits
  int rounds = 4;                     // reader rounds (1 A4 + rounds-1 A5) before the result
  std::string result = "F2";          // "F2", "F3" or "F4"
  SrServerFault fault = SrServerFault::None;
  int loginCode = -20;                // CODE of a refused login
  int signatureCode = 1003;           // CODE when SIGNATURE does not match
  int slowMs = 0;                     // pause (platform clock) before every answer
  nlohmann::json list;                // manager's SERVICES; null: its SAM servers
  int managerPort = 0;                // 0: a free port
  int samPort = 0;
};

// Settings under "sim.srServers." (see sim/servers/README.md). Wrong types
// and unknown keys are reported with a warning; their defaults hold.
SimSrServerConfig simSrServerConfigFromSettings(platform::Settings& s = platform::settings());

class SimSrServer {
 public:
  enum class Kind { Manager, Sam };
  SimSrServer(Kind kind, SimSrServerConfig config);
  ~SimSrServer();  // stops the thread and closes every descriptor
  SimSrServer(const SimSrServer&) = delete;
  SimSrServer& operator=(const SimSrServer&) = delete;

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }

  // Test API: change the behaviour for the next connections.
  void setFault(SrServerFault f);
  void setRounds(int rounds);
  void setResult(const std::string& result);
  void setLoginCode(int code);
  void setSlowMs(int ms);
  void setList(nlohmann::json list);
  SimSrServerConfig config() const;

  // What it received: one line per request ("cmd=0x02 account=... ok"), at
  // most kLogLimit lines (oldest dropped).
  static constexpr std::size_t kLogLimit = 256;
  std::vector<std::string> received() const;
  std::vector<std::string> violations() const;
  std::size_t connections() const { return connections_; }
  // The last login's JSON BODY as received (ACCESS_PASSWORD included).
  nlohmann::json lastLoginBody() const;

 private:
  struct Conn;
  void run();
  void serve(int fd);
  void serveManager(Conn& c, const sr::Bytes& first);
  void serveSam(Conn& c, const sr::Bytes& first);
  void note(std::string line);
  void violation(std::string line);
  const SimLogin* checkLogin(const nlohmann::json& body, const char* what);

  const Kind kind_;
  mutable std::mutex mu_;
  SimSrServerConfig config_;
  std::deque<std::string> received_;
  std::deque<std::string> violations_;
  nlohmann::json lastLoginBody_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  int port_ = 0;
  std::atomic<std::size_t> connections_{0};
  std::thread thread_;
};

// A manager server listing `samCount` SAM servers of its own (or the list
// configured), all with the same configuration.
class SimSrServerSet {
 public:
  explicit SimSrServerSet(SimSrServerConfig config, int samCount = 1);
  SimSrServer& manager() { return *manager_; }
  SimSrServer& sam(std::size_t i = 0) { return *sams_.at(i); }
  std::size_t samCount() const { return sams_.size(); }
  // The SERVICES array that lists this set's SAM servers.
  nlohmann::json samList() const;

 private:
  std::vector<std::unique_ptr<SimSrServer>> sams_;
  std::unique_ptr<SimSrServer> manager_;
};

}  // namespace sim::servers
