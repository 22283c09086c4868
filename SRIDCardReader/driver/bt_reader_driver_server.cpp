/*
 * Connects a BTReaderDriver to a SamSession through three adapters: session state, reader commands
 * and result delivery. The session reads its settings and key through the first, exchanges frames
 * with the reader through the second, and hands results to the third, which passes them to the
 * driver's delegate. The adapters hold nothing but a reference to the driver, so a change made in
 * the driver is seen at the next call and the driver must outlive this object.
 */
#include "SRIDCardReader/driver/bt_reader_driver_server.h"

#include <array>
#include <cstring>

#include "SRIDCardReader/servers/sr_login_settings.h"

namespace sr {

namespace {

// Tied to the session's own frame limit, so the two sizes change together.
constexpr std::size_t kReaderBuffer = SamSession::kReaderFrameMax;

// Runs a reader command into a reply buffer of the relay's size.
template <class Fn>
int intoBytes(Bytes& out, Fn fn) {
  std::array<std::uint8_t, kReaderBuffer> buf{};
  std::uint16_t len = 0;
  const int rc = fn(std::span<std::uint8_t>(buf), &len);
  // The reported length is capped at the buffer size before copying. out is replaced whatever rc
  // says, so it can hold bytes of a failed command; callers have to test the return code.
  out.assign(buf.begin(), buf.begin() + std::min<std::size_t>(len, buf.size()));
  return rc;
}

}  // namespace

class BTReaderDriverServer::State final : public SamSessionState {
 public:
  explicit State(BTReaderDriver& d) : d_(d) {}
  std::optional<std::string> managerIP() const override { return d_.managerIP(); }
  std::int32_t managerPort() const override { return d_.managerPort(); }
  // The driver's getter returns plain text, which is empty both for no account and for an account
  // given as empty text. The address tells the two apart.
  std::optional<std::string> managerAccount() const override {
    // The driver stores the account with the manager address, or neither.
    if (!d_.managerIP()) return std::nullopt;
    return d_.managerAccount();
  }
  std::string managerPassword() const override { return d_.managerPassword(); }
  std::optional<LoginKey> loginKey() const override {
    // The driver's constructor is the only place that sets this key, and only from 16 bytes up, so
    // loginKeyFromBytes never gets a shorter one.
    const auto& k = d_.myKey();
    if (!k) return std::nullopt;
    return loginKeyFromBytes(*k);
  }
  std::string samServiceIP() const override { return d_.samServiceIP(); }
  void setSamServiceIP(const std::string& host) override { d_.setSamServiceIP(host); }
  std::int32_t samServicePort() const override { return d_.samServicePort(); }
  void setSamServicePort(std::int32_t port) override { d_.setSamServicePort(port); }
  std::string currentUUID() const override { return d_.currentUUID(); }
  void setCurrentUUID(const std::string& uuid) override { d_.setCurrentUUID(uuid); }
  std::string deviceSn() const override { return d_.device_sn(); }
  nlohmann::json businessData() const override { return d_.businessData(); }
  double authDelay() const override { return d_.authDelay(); }
  void setAuthDelay(double ms) override { d_.setAuthDelay(ms); }
  void setSignature(const std::string& s) override { d_.setSignature(s); }
  void setReaderDescription(const ReaderDescription& r) override {
    // Filled by position: the order must match the driver's struct (factory, hardware version,
    // model, date, serial). All five are strings, so swapped values would still compile.
    d_.setReaderDescription({r.factory, r.hardwareVersion, r.model, r.productionDate, r.readerSn});
  }
  LoginExtras loginExtras() const override {
    const auto e = d_.loginExtras();
    return {e.token, e.redisServer, e.crmSn};
  }
  void setLoginExtras(const LoginExtras& e) override {
    d_.setLoginExtras({e.token, e.redisServer, e.crmSn});
  }
  bool isEnable() const override { return d_.isEnable(); }

 private:
  BTReaderDriver& d_;
};

// Turns the driver's span-and-length reader calls into calls that fill a Bytes. The return codes
// of btreader pass through unchanged.
class BTReaderDriverServer::Port final : public SamReaderPort {
 public:
  explicit Port(BTReaderDriver& d) : d_(d) {}
  int openid(Bytes& r) override {
    return intoBytes(r, [&](std::span<std::uint8_t> b, std::uint16_t* n) {
      return d_.myReader().openidResponse_len(b, n);
    });
  }
  int authid(std::span<const std::uint8_t> f, Bytes& r) override {
    // The length travels as 16 bits: 65536 bytes would be cast to 0. Such a frame is refused
    // before any command is sent, and r is left as it was. The other methods that take input
    // follow the same rule.
    if (f.size() > 0xFFFF) return -1;
    return intoBytes(r, [&](std::span<std::uint8_t> b, std::uint16_t* n) {
      return d_.myReader().authidPara_lenResponseResponse_len(f.data(), static_cast<std::uint16_t>(f.size()), b, n);
    });
  }
  int readinfo(std::span<const std::uint8_t> f, Bytes& r) override {
    if (f.size() > 0xFFFF) return -1;
    return intoBytes(r, [&](std::span<std::uint8_t> b, std::uint16_t* n) {
      return d_.myReader().readinfoPara_lenResponseResponse_len(f.data(), static_cast<std::uint16_t>(f.size()), b, n);
    });
  }
  int closeid(Bytes& r) override {
    return intoBytes(r, [&](std::span<std::uint8_t> b, std::uint16_t* n) {
      return d_.myReader().closeidResponse_len(b, n);
    });
  }
  // Reads the stored flag. The driver's method of the same name is the probe, which would send a
  // command and reset the reader description.
  bool isTelecomReader() override { return d_.telecomReader(); }
  int read_dlwx0(Bytes& r) override {
    // The step fills the reader description; it runs on a copy so the
    // driver's fields stay free during the reader's answer.
    DevInfo info = d_.info();
    const int rc = intoBytes(r, [&](std::span<std::uint8_t> b, std::uint16_t* n) {
      return d_.myReader().read_dlwx0ResponseReslen(&info, b, n);
    });
    // Stored back on failure as well, so whatever the step filled in before it failed is kept. The
    // whole struct is replaced.
    d_.setInfo(info);
    return rc;
  }
  int read_dlwx2(std::span<const std::uint8_t> in, Bytes& out) override {
    if (in.size() > 0xFFFF) return -1;
    return intoBytes(out, [&](std::span<std::uint8_t> b, std::uint16_t* n) {
      return d_.myReader().read_dlwx2InlenOutbufOutlen(in.data(), static_cast<std::uint16_t>(in.size()), b, n);
    });
  }
  int read_dlwx3(std::span<const std::uint8_t> in, Bytes& out) override {
    if (in.size() > 0xFFFF) return -1;
    return intoBytes(out, [&](std::span<std::uint8_t> b, std::uint16_t* n) {
      return d_.myReader().read_dlwx3InlenOutbufOutlen(in.data(), static_cast<std::uint16_t>(in.size()), b, n);
    });
  }
  void close_dlwx_reader() override { d_.myReader().close_dlwx_reader(); }
  void setKey(const std::array<std::uint8_t, 16>& k) override { d_.myReader().setKey(k.data()); }
  void setBeep() override { d_.myReader().setBeep(); }
  // The name kept from the last probe, with no reader command. The description getters below can
  // each send one, so their answers are worth keeping when needed twice.
  std::optional<std::string> probedReaderName() override { return d_.readerName(); }
  std::string getFactory() override { return d_.getFactory(); }
  std::string getVer() override { return d_.getVer(); }
  std::string getModel() override { return d_.getModel(); }
  std::string getProductDate() override { return d_.getProductDate(); }
  std::string getSn() override { return d_.getSn(); }

 private:
  BTReaderDriver& d_;
};

// The driver's delegate answers every operation (they have empty defaults).
class BTReaderDriverServer::Delegate final : public SamSessionDelegate {
 public:
  explicit Delegate(BTReaderDriver& d) : d_(d) {}
  // The operation asked about makes no difference. The answer is worked out on each call, so it
  // follows a delegate set or cleared later.
  bool respondsTo(SamDelegateOp) const override { return d_.delegate() != nullptr; }
  // Each forwarder checks the pointer again: a delegate cleared after respondsTo means a dropped
  // result and not a call through null.
  void idInfo(const std::string& t) override { if (auto* x = d_.delegate()) x->idInfo(t); }
  void idPhoto(const Bytes& p) override { if (auto* x = d_.delegate()) x->idPhoto(p); }
  void idRespon(const Bytes& p) override { if (auto* x = d_.delegate()) x->idRespon(p); }
  void idXML3DesStr(const std::string& t) override { if (auto* x = d_.delegate()) x->idXML3DesStr(t); }
  void idMobileJsonStr(const std::string& t) override { if (auto* x = d_.delegate()) x->idMobileJsonStr(t); }
  void samDelay(std::int64_t ms) override { if (auto* x = d_.delegate()) x->samDelay(ms); }

 private:
  BTReaderDriver& d_;
};

// Leaves the log unset; the constructor below fills it in.
SamSession::Config BTReaderDriverServer::configFromSettings() {
  const auto s = srLoginSettings();
  SamSession::Config c;
  c.appId = s.appId;
  c.fallbackHost = s.driverFallbackHost;
  c.fallbackPort = s.driverFallbackPort;
  return c;
}

BTReaderDriverServer::BTReaderDriverServer(BTReaderDriver& driver)
    : BTReaderDriverServer(driver, configFromSettings()) {}

BTReaderDriverServer::BTReaderDriverServer(BTReaderDriver& driver, SamSession::Config config)
    : state_(std::make_unique<State>(driver)),
      port_(std::make_unique<Port>(driver)),
      delegate_(std::make_unique<Delegate>(driver)) {
  // A log supplied by the caller wins. The fallback points into the driver, one more reason for
  // the driver to live longer.
  if (!config.log) config.log = &driver.log();
  // Built last, because it is given the three adapters by reference and raw pointer and they must
  // exist by then.
  session_ = std::make_unique<SamSession>(std::move(config), *state_, *port_, delegate_.get());
}

// Defined here, where State, Port and Delegate are complete types, as unique_ptr needs in order to
// delete them.
BTReaderDriverServer::~BTReaderDriverServer() = default;

}  // namespace sr
