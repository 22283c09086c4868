// The server side of BTReaderDriver: the manager-server and SAM-server
// requests and the SAM-server card-read relay, working on the driver's own
// fields (SAM address, sequence, login, delay, signature, reader
// description), its command protocol and its delegate.
//
// A BTReaderDriverServer holds no state of its own beyond its settings: make
// one wherever the driver's server operations are needed.
//
//   sr::BTReaderDriverServer server(driver);
//   int rc = server.readidPortRetrySn(host, port, 6001, uuid);
#pragma once

#include <memory>

#include "SRIDCardReader/driver/bt_reader_driver.h"
#include "SRIDCardReader/servers/sam_session.h"

namespace sr {

class BTReaderDriverServer {
 public:
  // config: empty appId / fall-back host take the SR login settings.
  explicit BTReaderDriverServer(BTReaderDriver& driver);
  BTReaderDriverServer(BTReaderDriver& driver, SamSession::Config config);
  ~BTReaderDriverServer();

  int readidPortRetrySn(const std::string& host, std::int32_t port, std::int32_t retry,
                        const std::string& sn) {
    return session_->readidPortRetrySn(host, port, retry, sn);
  }
  int readidPortTokenRedisServerSnCrmSn(const std::string& host, std::int32_t port,
                                        const std::string& token, const std::string& redisServer,
                                        const std::string& sn, const std::string& crmSn) {
    return session_->readidPortTokenRedisServerSnCrmSn(host, port, token, redisServer, sn, crmSn);
  }
  int readid(int unused) { return session_->readid(unused); }
  std::optional<nlohmann::json> getServerList() { return session_->getServerList(); }
  int getSamService() { return session_->getSamService(); }
  void checkSamService() { session_->checkSamService(); }
  int authenticate(ServerSocket& socket) { return session_->authenticate(socket); }
  int getReadrKey(const std::string& factory) { return session_->getReadrKey(factory); }
  std::int64_t getServiceDelayPort(const std::string& host, std::int32_t port) {
    return session_->getServiceDelayPort(host, port);
  }
  int uploadLog(const std::string& date) { return session_->uploadLog(date); }
  std::optional<std::string> encryptStringEncoding(const std::string& text) const {
    return session_->encryptStringEncoding(text);
  }
  std::optional<std::string> getFastestSamServer() const { return session_->getFastestSamServer(); }

  // The driver's server-side configuration from the settings.
  static SamSession::Config configFromSettings();

 private:
  class State;
  class Port;
  class Delegate;
  std::unique_ptr<State> state_;
  std::unique_ptr<Port> port_;
  std::unique_ptr<Delegate> delegate_;
  std::unique_ptr<SamSession> session_;
};

}  // namespace sr
