// The simulated photo decoding service: a SOAP "GetBmp" operation on the
// loopback HTTP server (path "/"). It checks each request (method token
// "post" as sent, the body byte for byte around a 2048-digit upper-case
// payload, no "Expect" header), decrypts the portrait record with the shared
// DES key, decodes it with our own portrait decoder and answers the BMP,
// DES-encrypted (zero padding) as upper-case hexadecimal text in "Data".
// Every request is decrypted, decoded and encrypted anew, as a real
// service's would be.
// Every broken rule is kept in violations().
//
// Settings (platform::settings(), read by configureFromSettings):
//   "sim.photo.fault"  "none"   none | http500 | malformedSoap | noData | slow |
//                               wrongLength | refused
//   "sim.photo.desKey" the client's "dc.photo.desKey" (shared key)
//   "sim.photo.slowByteSeconds" 1.0  the drip interval of the "slow" fault
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "sim/servers/http_server.h"

namespace sim::servers {

class PhotoService {
 public:
  enum class Fault {
    None,
    Http500,        // status 500 with a SOAP fault (no "Data")
    MalformedSoap,  // a body cut inside the envelope
    NoData,         // a well-formed reply without "Data"
    Slow,           // the reply dripped one byte per slowByte (past the client's time-out)
    WrongLength,    // "Data" one byte short of whole DES blocks
    Refused,        // the server stops listening
  };
  static Fault faultFromName(const std::string& name, bool* known = nullptr);

  PhotoService();
  ~PhotoService();

  // Reads the "sim.photo.*" settings (unknown fault names are warned about).
  void configureFromSettings();

  bool start();
  void stop();
  std::string url() const;  // "http://127.0.0.1:<port>"
  std::uint16_t port() const;

  void setFault(Fault fault);
  void setKey(const std::string& key);
  void setSlowByte(platform::Duration d);

  HttpServer& server() { return *server_; }
  std::vector<std::string> violations() const;
  int bitmapsServed() const;

 private:
  HttpReply answer(const HttpRequestRecord& request);
  void violation(const std::string& what);

  std::unique_ptr<HttpServer> server_;
  mutable std::mutex mu_;
  Fault fault_ = Fault::None;
  std::string key_;
  platform::Duration slowByte_ = std::chrono::seconds(1);
  std::vector<std::string> violations_;
  int bitmapsServed_ = 0;
};

}  // namespace sim::servers

namespace sim::servers {

// zizar's embedded defaults for RUV readers: unless the settings name a
// photo service ("dc.photo.url"), starts the simulated one on loopback and
// points "dc.photo.url" at it for the run; when the DC decoding server is the
// simulated one and the settings name no RUV decoding server
// ("ruv.decodingServer.host"/"port"), points those at it too. Nothing is
// written to the settings file. Keep the result alive for the run.
std::shared_ptr<PhotoService> startRuvSimulationsForRun(bool dcServerSimulated);

}  // namespace sim::servers
