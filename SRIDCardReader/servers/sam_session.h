// SamSession: the session driver's server side. It fetches the SAM-server
// list from the manager server, logs in to a SAM server and relays a card
// read between that server and the reader until the card text arrives.
//
// It reaches the reader through SamReaderPort (the reader session implements
// it over the command protocol) and reports results through
// SamSessionDelegate, on the calling (read) thread. Every wait goes through
// the platform clock; the SAM address, its port and the measured delay may be
// read and written from the read thread and the list refresh at once.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "SRIDCardReader/codec/bytes.h"
#include "SRIDCardReader/servers/idcard_msg.h"
#include "SRIDCardReader/codec/local_time.h"
#include "SRIDCardReader/servers/sealed_block.h"
#include "SRIDCardReader/servers/server_requests.h"

namespace sr {

class Logging;
class ServerSocket;

// The reader as the relay uses it. Each step returns 0 and the reader's
// reply frame in `response`, or a non-zero failure.
class SamReaderPort {
 public:
  virtual ~SamReaderPort() = default;
  // Plain SR reader: open the card (55 AA 02 00 90 00 90), the relayed A4
  // and A5 frames, close the card.
  virtual int openid(Bytes& response) = 0;
  virtual int authid(std::span<const std::uint8_t> frame, Bytes& response) = 0;
  virtual int readinfo(std::span<const std::uint8_t> frame, Bytes& response) = 0;
  virtual int closeid(Bytes& response) = 0;
  // Telecom-type reader steps (never used in SR mode).
  virtual bool isTelecomReader() { return false; }
  virtual int read_dlwx0(Bytes& /*response*/) { return -1; }
  virtual int read_dlwx2(std::span<const std::uint8_t>, Bytes&) { return -1; }
  virtual int read_dlwx3(std::span<const std::uint8_t>, Bytes&) { return -1; }
  virtual void close_dlwx_reader() {}
  virtual void setKey(const std::array<std::uint8_t, 16>&) {}
  // Asks the reader to beep (from a thread of its own).
  virtual void setBeep() {}
  // The factory text of the reader-type probe; none when no probe ran.
  virtual std::optional<std::string> probedReaderName() { return std::nullopt; }
  // Reader description queries.
  virtual std::string getFactory() { return "SR"; }
  virtual std::string getVer() { return {}; }
  virtual std::string getModel() { return {}; }
  virtual std::string getProductDate() { return {}; }
  virtual std::string getSn() { return "FFFFFFFFFF"; }
};

enum class SamDelegateOp { IdInfo, IdPhoto, IdRespon, IdXML3DesStr, IdMobileJsonStr, SamDelay };

class SamSessionDelegate {
 public:
  virtual ~SamSessionDelegate() = default;
  // Operations the delegate lacks are not sent.
  virtual bool respondsTo(SamDelegateOp) const { return true; }
  virtual void idInfo(const std::string& /*text*/) {}
  virtual void idPhoto(const Bytes& /*portrait*/) {}
  virtual void idRespon(const Bytes& /*data*/) {}
  virtual void idXML3DesStr(const std::string& /*text*/) {}
  virtual void idMobileJsonStr(const std::string& /*text*/) {}
  virtual void samDelay(std::int64_t /*ms*/) {}
};

// The fields the server side reads and writes. The session driver keeps them
// (its implementation binds them); MemorySamSessionState keeps them itself.
class SamSessionState {
 public:
  virtual ~SamSessionState() = default;
  virtual std::optional<std::string> managerIP() const = 0;  // none or empty: no manager server
  virtual std::int32_t managerPort() const = 0;
  virtual std::optional<std::string> managerAccount() const = 0;  // none: no login stored
  virtual std::string managerPassword() const = 0;
  virtual std::optional<LoginKey> loginKey() const = 0;
  virtual std::string samServiceIP() const = 0;
  virtual void setSamServiceIP(const std::string& host) = 0;
  virtual std::int32_t samServicePort() const = 0;
  virtual void setSamServicePort(std::int32_t port) = 0;
  virtual std::string currentUUID() const = 0;
  virtual void setCurrentUUID(const std::string& uuid) = 0;
  virtual std::string deviceSn() const = 0;
  virtual nlohmann::json businessData() const = 0;
  virtual double authDelay() const = 0;
  virtual void setAuthDelay(double ms) = 0;
  virtual void setSignature(const std::string& signature) = 0;
  virtual void setReaderDescription(const ReaderDescription& d) = 0;
  struct LoginExtras {
    std::optional<std::string> token, redisServer, crmSn;
  };
  virtual LoginExtras loginExtras() const = 0;
  virtual void setLoginExtras(const LoginExtras& e) = 0;
  virtual bool isEnable() const = 0;
};

class MemorySamSessionState final : public SamSessionState {
 public:
  struct Login {
    std::optional<std::string> managerIP;
    std::int32_t managerPort = 0;
    std::optional<std::string> account;
    std::string password;
    std::optional<LoginKey> key;
  };
  explicit MemorySamSessionState(Login login) : login_(std::move(login)) {}
  std::optional<std::string> managerIP() const override { return login_.managerIP; }
  std::int32_t managerPort() const override { return login_.managerPort; }
  std::optional<std::string> managerAccount() const override { return login_.account; }
  std::string managerPassword() const override { return login_.password; }
  std::optional<LoginKey> loginKey() const override { return login_.key; }
  std::string samServiceIP() const override;
  void setSamServiceIP(const std::string& host) override;
  std::int32_t samServicePort() const override { return samServicePort_.load(); }
  void setSamServicePort(std::int32_t port) override { samServicePort_.store(port); }
  std::string currentUUID() const override;
  void setCurrentUUID(const std::string& uuid) override;
  std::string deviceSn() const override;
  void setDeviceSn(const std::string& sn);
  nlohmann::json businessData() const override;
  bool setBusinessData(const std::string& json);
  double authDelay() const override { return authDelay_.load(); }
  void setAuthDelay(double ms) override { authDelay_.store(ms); }
  void setSignature(const std::string& signature) override;
  std::string signature() const;
  void setReaderDescription(const ReaderDescription& d) override;
  ReaderDescription readerDescription() const;
  LoginExtras loginExtras() const override;
  void setLoginExtras(const LoginExtras& e) override;
  bool isEnable() const override { return isEnable_.load(); }
  void enableAutoServer(bool on) { isEnable_.store(on); }

 private:
  const Login login_;
  mutable std::mutex mu_;
  std::string samServiceIP_, currentUUID_, deviceSn_ = "FFFFFFFFFF", signature_;
  nlohmann::json businessData_ = nlohmann::json::object();
  ReaderDescription description_;
  LoginExtras extras_;
  std::atomic<std::int32_t> samServicePort_{0};
  std::atomic<double> authDelay_{0};
  std::atomic<bool> isEnable_{true};
};

class SamSession {
 public:
  // The account that speaks IdcardMsg envelopes with the SAM server.
  static constexpr const char* kEnvelopeAccount = "vornel_china";
  // Largest reader reply and server reply the relay takes.
  static constexpr std::size_t kReaderFrameMax = 3000;
  static constexpr std::size_t kServerFrameMax = 5000;
  static constexpr int kMaxExchanges = 10;

  struct Config {
    std::string appId = "com.zizar.app";
    std::string fallbackHost;              // the driver's own fall-back SAM server
    std::int32_t fallbackPort = 6000;
    std::filesystem::path documents;       // empty: the platform's Documents folder
    LocalTimeSource localTime;             // empty: localTimeNow
    std::string terminal = "zizar";
    std::string terminalVersion;           // empty: the system version
    std::string terminalId = "zizar";
    Logging* log = nullptr;                // for uploadLog
  };

  SamSession(Config config, SamSessionState& state, SamReaderPort& reader,
             SamSessionDelegate* delegate);
  SamSession(const SamSession&) = delete;
  SamSession& operator=(const SamSession&) = delete;

  void setDelegate(SamSessionDelegate* delegate) { delegate_ = delegate; }

  // The card read: stores host, port and sequence, runs readid. The retry
  // count is not used.
  int readidPortRetrySn(const std::string& host, std::int32_t port, std::int32_t retry,
                        const std::string& sn);
  int readidPortTokenRedisServerSnCrmSn(const std::string& host, std::int32_t port,
                                        const std::string& token, const std::string& redisServer,
                                        const std::string& sn, const std::string& crmSn);
  int readid(int unused);

  // Manager-server and SAM-server requests. getSamService takes one lock for
  // every session of the process: two refreshes never overlap.
  std::optional<nlohmann::json> getServerList();
  int getSamService();
  void checkSamService() { getSamService(); }
  int authenticate(ServerSocket& socket);
  int getReadrKey(const std::string& factory);
  std::int64_t getServiceDelayPort(const std::string& host, std::int32_t port);
  int uploadLog(const std::string& date);
  std::optional<std::string> encryptStringEncoding(const std::string& text) const;
  std::optional<std::string> getFastestSamServer() const;

  SamSessionState& state() { return state_; }
  const Config& config() const { return config_; }

 private:
  LoginIdentity identity() const;
  bool hasManagerServer() const;
  std::filesystem::path documents() const;
  LocalTime now() const;
  void sendSamDelay();
  void clearSamServiceIP() { state_.setSamServiceIP(""); }
  int relay(ServerSocket& socket, Bytes& r);
  int handleResult(const DataPackage& frame);

  Config config_;
  SamSessionState& state_;
  SamReaderPort& reader_;
  std::atomic<SamSessionDelegate*> delegate_;
  IdcardMsg envelope_;
};

}  // namespace sr
