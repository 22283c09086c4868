// Shared pieces of the SAM-session and facade tests: a temporary data
// folder, a reader that answers the simulated servers' card dialogue, and a
// delegate that records what the session delivers.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "SRIDCardReader/servers/sam_session.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/run_loop.h"
#include "platform/settings.h"
#include "platform/user_defaults.h"
#include "sim/servers/sr_card_dialogue.h"

namespace sr::test {

class TempDataDir {
 public:
  TempDataDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zizar-sr-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
    platform::setDataDirectory(path_);
    platform::UserDefaults::resetStandard();
    platform::settings().reset();
  }
  ~TempDataDir() {
    platform::UserDefaults::resetStandard();
    platform::settings().reset();
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// While alive, the main run loop has an fd source that never fires, so a
// virtual clock gives the loopback servers its grace of real time (they are
// woken by the kernel, not by the platform) before it moves time on.
class MainLoopGrace {
 public:
  MainLoopGrace() {
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    id_ = platform::RunLoop::main().addFdSource(fd_, true, false, [](int, bool, bool) {});
  }
  ~MainLoopGrace() {
    platform::RunLoop::main().removeFdSource(id_);
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  platform::SourceId id_{};
};

// A plain SR reader holding a card, answering A4/A5 as the simulated reader does.
class DialogueReader : public SamReaderPort {
 public:
  sim::servers::SimIdCard card = sim::servers::defaultSimIdCard();
  bool hasCard = true;
  bool telecom = false;
  bool failSteps = false;
  bool oversizeSteps = false;  // answers of 3001 bytes
  std::optional<std::string> probed;  // none: never probed
  mutable std::mutex mu;
  int opens = 0, closes = 0, beeps = 0, steps = 0;
  std::optional<std::array<std::uint8_t, 16>> keySet;

  int openid(Bytes& response) override {
    std::lock_guard<std::mutex> lk(mu);
    ++opens;
    // 55 AA len 90 status data check
    response = hasCard ? Bytes{0x55, 0xAA, 0x04, 0x00, 0x90, 0x00, 0x01, 0x02, 0x93}
                       : Bytes{0x55, 0xAA, 0x02, 0x00, 0x90, 0x41, 0xD1};
    return 0;
  }
  int authid(std::span<const std::uint8_t> frame, Bytes& response) override { return step(frame, response); }
  int readinfo(std::span<const std::uint8_t> frame, Bytes& response) override { return step(frame, response); }
  int closeid(Bytes& response) override {
    std::lock_guard<std::mutex> lk(mu);
    ++closes;
    response = {0x55, 0xAA, 0x02, 0x00, 0x91, 0x00, 0x91};
    return 0;
  }
  bool isTelecomReader() override { return telecom; }
  int read_dlwx0(Bytes& response) override { return openid(response); }
  int read_dlwx2(std::span<const std::uint8_t> in, Bytes& out) override { return step(in, out); }
  int read_dlwx3(std::span<const std::uint8_t> in, Bytes& out) override { return step(in, out); }
  void close_dlwx_reader() override {
    std::lock_guard<std::mutex> lk(mu);
    ++closes;
  }
  void setKey(const std::array<std::uint8_t, 16>& k) override {
    std::lock_guard<std::mutex> lk(mu);
    keySet = k;
  }
  void setBeep() override {
    std::lock_guard<std::mutex> lk(mu);
    ++beeps;
  }
  std::optional<std::string> probedReaderName() override { return probed; }
  std::string getSn() override { return "4123456789"; }

 private:
  int step(std::span<const std::uint8_t> frame, Bytes& response) {
    std::lock_guard<std::mutex> lk(mu);
    ++steps;
    if (failSteps) return -1;
    if (oversizeSteps) {
      response.assign(3001, 0x42);
      return 0;
    }
    auto a = sim::servers::readerAnswer(frame, card);
    if (!a) return -1;
    response = *a;
    return 0;
  }
};

class RecordingDelegate : public SamSessionDelegate {
 public:
  mutable std::mutex mu;
  std::vector<std::string> infos, xmls, jsons;
  std::vector<Bytes> photos, respons;
  std::vector<std::int64_t> delays;
  void idInfo(const std::string& t) override { add(infos, t); }
  void idPhoto(const Bytes& p) override { add(photos, p); }
  void idRespon(const Bytes& d) override { add(respons, d); }
  void idXML3DesStr(const std::string& t) override { add(xmls, t); }
  void idMobileJsonStr(const std::string& t) override { add(jsons, t); }
  void samDelay(std::int64_t ms) override { add(delays, ms); }

 private:
  template <class V, class T>
  void add(V& v, const T& t) {
    std::lock_guard<std::mutex> lk(mu);
    v.push_back(t);
  }
};

}  // namespace sr::test
