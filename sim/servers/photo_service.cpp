/*
 * Answers photo-decoding requests over loopback HTTP by doing the whole job itself: it strips the
 * fixed SOAP text, decrypts the hexadecimal payload into a portrait record, decodes that to a
 * bitmap and returns it encrypted again. The mutex guards the fault, the key, the drip interval,
 * the violations and the counter; answer() copies the first three once, so a setter affects only
 * requests that begin later. The last function starts such a service for one run, and publishes
 * its address in the settings once it listens.
 */
#include "sim/servers/photo_service.h"

#include <array>
#include <string_view>

#include "SYDIDCardReader/bs_security.h"
#include "SYDIDCardReader/convertion.h"
#include "SYDIDCardReader/photo_client.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "portrait/portrait.h"

namespace {
// Declared, so the settings file's keys are known at start-up.
const platform::SettingDeclaration kFaultDeclared{"sim.photo.fault", nullptr};
const platform::SettingDeclaration kDesKeyDeclared{"sim.photo.desKey", nullptr};
const platform::SettingDeclaration kSlowByteDeclared{"sim.photo.slowByteSeconds", 1.0, {0, 3600}};
}  // namespace

namespace sim::servers {

namespace {

// answer() compares this text byte for byte with the start of the body, so other spacing or
// another device ID is a violation even where the XML would mean the same.
constexpr const char* kBodyHead =
    "<SOAP-ENV:Envelope xmlns:ns=\"urn:SmsWBS\"><SOAP-ENV:Body><ns:GetBmp><deviceID>123123123</deviceID>"
    "<communicaID>FFFF</communicaID><rule>1</rule><Data>";
constexpr const char* kBodyTail = "</Data></ns:GetBmp></SOAP-ENV:Body></SOAP-ENV:Envelope>";
// Stops a client that repeats one mistake for a whole run from growing the list without bound;
// violation() still logs what is no longer kept.
constexpr std::size_t kViolationsKept = 64;

constexpr std::string_view kEnvelopeHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:ns=\"urn:SmsWBS\"><SOAP-ENV:Body>";
constexpr std::string_view kEnvelopeTail = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

std::string envelope(std::string_view inner) {
  std::string out;
  out.reserve(kEnvelopeHead.size() + inner.size() + kEnvelopeTail.size());
  out.append(kEnvelopeHead).append(inner).append(kEnvelopeTail);
  return out;
}

// Built in one piece: the data runs to 76 KB of hex.
std::string response(std::string_view data, int result, const std::string& desc) {
  std::string out;
  // The tags take 82 characters, so 96 leaves 14 for the result number, whose longest int text has
  // 11 (-2147483648).
  out.reserve(kEnvelopeHead.size() + data.size() + desc.size() + kEnvelopeTail.size() + 96);
  out.append(kEnvelopeHead).append("<ns:GetBmpResponse>");
  // Empty data leaves the element out instead of sending it empty. The NoData fault and the
  // replies with a non-zero result rely on this.
  if (!data.empty()) out.append("<Data>").append(data).append("</Data>");
  out.append("<Desc>").append(desc).append("</Desc><Result>").append(std::to_string(result));
  out.append("</Result></ns:GetBmpResponse>").append(kEnvelopeTail);
  return out;
}

// An empty text passes, so the caller has to check the length as well.
bool upperHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

// An unknown name gives Fault::None, just as "none" does, so only `known` tells the two apart.
// Names match exactly, including case.
PhotoService::Fault PhotoService::faultFromName(const std::string& name, bool* known) {
  static const std::array<std::pair<const char*, Fault>, 7> names{{
      {"none", Fault::None}, {"http500", Fault::Http500}, {"malformedSoap", Fault::MalformedSoap},
      {"noData", Fault::NoData}, {"slow", Fault::Slow}, {"wrongLength", Fault::WrongLength},
      {"refused", Fault::Refused}}};
  for (const auto& [n, f] : names) {
    if (name == n) {
      if (known) *known = true;
      return f;
    }
  }
  if (known) *known = false;
  return Fault::None;
}

PhotoService::PhotoService() : server_(std::make_unique<HttpServer>()), key_(photo::kKeyDefault) {
  server_->handle("/", [this](const HttpRequestRecord& r) { return answer(r); });
}

// server_ is the first member and so is destroyed last; stopping it here keeps requests from
// reaching answer() once the mutex and the strings are gone.
PhotoService::~PhotoService() { server_->stop(); }

void PhotoService::configureFromSettings() {
  auto& s = platform::settings();
  const auto fault = s.get("sim.photo.fault");
  if (fault.is_string()) {
    bool known = false;
    // An unknown name still sets a fault, None, replacing the one held before.
    setFault(faultFromName(fault.get<std::string>(), &known));
    if (!known) platform::logWarn("sim.photo.fault: unknown fault " + fault.get<std::string>());
  } else if (!fault.is_null()) {
    platform::logWarn("sim.photo.fault is not a text");
  }
  // Only one of the two settings is consulted. If it is null, the key already held stays, which
  // after construction is the default key.
  const auto key = s.contains("sim.photo.desKey") ? s.get("sim.photo.desKey") : s.get(photo::kKeySetting);
  if (key.is_string()) {
    setKey(key.get<std::string>());
  } else if (!key.is_null()) {
    platform::logWarn("sim.photo.desKey is not a text");
  }
  setSlowByte(platform::secondsF(s.getDouble("sim.photo.slowByteSeconds", 1.0)));
}

bool PhotoService::start() {
  if (!server_->start()) return false;
  std::lock_guard lk(mu_);
  // Refused: the port is known, but nothing listens on it.
  if (fault_ == Fault::Refused) server_->stop();
  return true;
}

void PhotoService::stop() { server_->stop(); }
std::string PhotoService::url() const { return server_->baseURL(); }
std::uint16_t PhotoService::port() const { return server_->port(); }

// The stop happens outside the lock, which answer() also takes. Going from Refused back to another
// fault does not listen again; that needs a new start().
void PhotoService::setFault(Fault fault) {
  {
    std::lock_guard lk(mu_);
    fault_ = fault;
  }
  if (fault == Fault::Refused) server_->stop();
}

void PhotoService::setKey(const std::string& key) {
  std::lock_guard lk(mu_);
  key_ = key;
}

void PhotoService::setSlowByte(platform::Duration d) {
  std::lock_guard lk(mu_);
  slowByte_ = d;
}

std::vector<std::string> PhotoService::violations() const {
  std::lock_guard lk(mu_);
  return violations_;
}

int PhotoService::bitmapsServed() const {
  std::lock_guard lk(mu_);
  return bitmapsServed_;
}

// Takes mu_ itself, so it must not be called with the lock held.
void PhotoService::violation(const std::string& what) {
  platform::logWarn("photo service: " + what);
  std::lock_guard lk(mu_);
  if (violations_.size() < kViolationsKept) violations_.push_back(what);
}

// Protocol errors come back as HTTP 200 with a non-zero Result: 1 when the record cannot be
// decoded, 2 for a bad request or payload, 3 when encryption fails.
HttpReply PhotoService::answer(const HttpRequestRecord& r) {
  Fault fault;
  std::string key;
  platform::Duration slowByte;
  {
    std::lock_guard lk(mu_);
    fault = fault_;
    key = key_;
    slowByte = slowByte_;
  }
  const std::string type = "text/xml; charset=utf-8";
  // This fault and the two after it reply before the checks, so under them no violation is
  // recorded and no bitmap is counted.
  if (fault == Fault::Http500) {
    return HttpReply::text(500, envelope("<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode>"
                                         "<faultstring>internal error</faultstring></SOAP-ENV:Fault>"),
                           type);
  }
  if (fault == Fault::MalformedSoap) {
    return HttpReply::text(200, "<SOAP-ENV:Envelope><SOAP-ENV:Body><ns:GetBmpResponse><Data>0A", type);
  }
  if (fault == Fault::NoData) return HttpReply::text(200, response("", 0, "ok"), type);

  // These two breaches are only noted and the request is still served; the ones further down end
  // it.
  if (r.method != "post") violation("method token \"" + r.method + "\", not \"post\"");
  if (!r.header("Expect").empty()) violation("an Expect header");
  const std::string head = kBodyHead, tail = kBodyTail;
  const std::string& b = r.body;
  // The length test has to come first: in a shorter body head and tail would overlap, and the
  // unsigned subtractions would wrap around.
  if (b.size() < head.size() + tail.size() || b.compare(0, head.size(), head) != 0 ||
      b.compare(b.size() - tail.size(), tail.size(), tail) != 0) {
    violation("the body is not the GetBmp request");
    return HttpReply::text(200, response("", 2, "bad request"), type);
  }
  const std::string_view hex = std::string_view(b).substr(head.size(), b.size() - head.size() - tail.size());
  // 2048 digits are 1024 bytes, or 128 whole DES blocks of 8.
  if (hex.size() != 2048 || !upperHex(hex)) {
    violation("the payload is not 2048 upper-case hexadecimal digits");
    return HttpReply::text(200, response("", 2, "bad payload"), type);
  }
  const auto keyBytes = std::vector<std::uint8_t>(key.begin(), key.end());
  auto cipher = NSStringConvertion::hexData(hex);
  auto record = BSSecurity::dealDesDataContextPaddingWithKey(cipher, BSSecurity::kOperationDecrypt,
                                                             BSSecurity::kOptionECBMode, keyBytes);
  // The decoder gets a bare pointer without a length, so the record's size has to be settled here.
  if (!record || record->size() != portrait::kRecordSize) {
    violation("the payload does not decrypt");
    return HttpReply::text(200, response("", 2, "bad payload"), type);
  }
  record->insert(record->begin(), 0);  // the decoder reads the record from byte 1
  std::vector<std::uint8_t> bmp(portrait::kBmpSize);
  if (portrait::GetBmpByBuff(record->data(), bmp.data()) == 0) {
    return HttpReply::text(200, response("", 1, "record not decoded"), type);
  }
  auto cipherBmp = BSSecurity::desEncryptRawData(keyBytes, bmp);
  if (!cipherBmp) return HttpReply::text(200, response("", 3, "cipher failed"), type);
  const std::string sealed = NSDataConvertion::hexStr(*cipherBmp);
  // Only a view: sealed must live until response() has copied the text.
  std::string_view data = sealed;
  // Two digits are one cipher byte. The digit count stays even, so the text is still valid
  // hexadecimal and the fault shows only at the DES step.
  if (fault == Fault::WrongLength) data.remove_suffix(2);
  {
    std::lock_guard lk(mu_);
    // WrongLength and Slow replies count too.
    ++bitmapsServed_;
  }
  HttpReply reply = HttpReply::text(200, response(data, 0, "ok"), type);
  if (fault == Fault::Slow) {
    reply.mode = HttpReply::Mode::Drip;
    reply.dripInterval = slowByte;
  }
  return reply;
}

}  // namespace sim::servers

namespace sim::servers {

std::shared_ptr<PhotoService> startRuvSimulationsForRun(bool dcServerSimulated) {
  auto& s = platform::settings();
  // If the user set either the host or the port, both are left alone, so a host of theirs is never
  // paired with the simulated port.
  if (dcServerSimulated && !s.isSet("ruv.decodingServer.host") && !s.isSet("ruv.decodingServer.port")) {
    s.set("ruv.decodingServer.host", s.getString("dc.server.host", "127.0.0.1"));
    s.set("ruv.decodingServer.port", s.getInt("dc.server.port", 48000));
  }
  if (s.isSet(photo::kUrlSetting)) return nullptr;  // the user named a service
  auto service = std::make_shared<PhotoService>();
  service->configureFromSettings();
  if (!service->start()) {
    platform::logWarn("sim photo service: could not listen");
    return nullptr;
  }
  // Under the Refused fault start() also returns true, so the address is published and the client
  // meets a port that refuses it.
  s.set(photo::kUrlSetting, service->url());
  platform::logInfo("sim photo service: listening on " + service->url());
  return service;
}

}  // namespace sim::servers
