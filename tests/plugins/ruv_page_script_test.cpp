// The bundled page script's RUV lines, played through the page host against
// the simulated radio of the embedded default devices, the simulated DC
// decoding server and photo service, on virtual time: the card read answers
// the reader's ID record string, the blank card's ICCID is read, the card is
// written and checked again.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "SYDIDCardReader/my_socket.h"
#include "SYDIDCardReader/syd_id_card_reader.h"
#include "bridge/page_host.h"
#include "plugin_test_support.h"
#include "platform/settings.h"
#include "sim/dc/dc_readers.h"
#include "sim/radio/default_devices.h"
#include "sim/servers/dc_decoding_server.h"
#include "sim/servers/photo_service.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> ruvLines() {
  std::ifstream in(std::string(ZIZAR_SOURCE_DIR) + "/www/page-script.jsonl");
  std::vector<std::string> lines;
  bool inRuv = false;
  for (std::string line; std::getline(in, line);) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    const bool ruv = j.value("service", "") == "RuvU53Reader";
    if (ruv) inRuv = true;
    else if (j.contains("service")) inRuv = false;
    if (ruv || (inRuv && j.contains("host") && j["host"] == "wait")) lines.push_back(line);
  }
  return lines;
}

// Virtual time, the embedded default devices on the simulated radio and a
// clean DC stack for one test; the stack is reset again when it ends.
struct RuvScene {
  platform::ManualClock clock;
  platform::ScopedClock scoped{clock};

  RuvScene(const char* key = "none", const char* value = "none") {
    platform::settings().reset();
    platform::RunLoop::main().cancelAll();
    MySocket::sharedInstance().resetForTesting();
    if (std::string(key) != "none") platform::settings().set(key, value);
    sim::dc::registerDcFamilies();
    sim::radio::install(sim::radio::makeRadio(sim::radio::defaultDevices()));
  }
  ~RuvScene() {
    SYDIDCardReader::resetForTesting();
    platform::RunLoop::main().runFor(std::chrono::milliseconds(10));
    MySocket::sharedInstance().resetForTesting();
    platform::RunLoop::main().cancelAll();
    sim::radio::install(nullptr);
    platform::settings().reset();
  }
};

// The page's answers by callback id (the last one of each id).
std::map<std::string, nlohmann::json> answersByCallback(const std::string& out) {
  std::map<std::string, nlohmann::json> answers;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) {
    const auto j = nlohmann::json::parse(l, nullptr, false);
    if (j.is_object() && j.contains("callbackId")) answers[j["callbackId"].get<std::string>()] = j;
  }
  return answers;
}

TEST(RuvPageScript, BundledScriptReadsTheCardThenWritesTheBlankSimCard) {
  RuvScene scene;
  {
    const auto dcServer = sim::servers::startDcDecodingServerForRun();
    ASSERT_NE(dcServer, nullptr);
    const auto photos = sim::servers::startRuvSimulationsForRun(true);
    ASSERT_NE(photos, nullptr);
    bridge::WebShellController controller;
    std::ostringstream out, err;
    bridge::PageHost host(controller, nullptr, out, err);
    const auto lines = ruvLines();
    ASSERT_EQ(lines.size(), 8u);
    for (const auto& line : lines) {
      const auto step = host.handleLine(line);
      if (step.kind == bridge::PageHost::Step::Wait) platform::RunLoop::main().runFor(step.wait);
    }
    auto answers = answersByCallback(out.str());
    ASSERT_EQ(answers.size(), 4u) << out.str() << err.str();
    EXPECT_EQ(answers["Ruv1"]["status"], 1);
    EXPECT_EQ(answers["Ruv1"]["message"],
              "测试样|000000199001010000|示例省模拟市演示路1号|女|20200101|20400101|汉族|19900101|模拟市公安局");
    EXPECT_EQ(answers["Ruv2"]["status"], 1);
    EXPECT_EQ(answers["Ruv2"]["message"], "89860012345678901234");
    EXPECT_EQ(answers["Ruv3"]["status"], 1);
    EXPECT_EQ(answers["Ruv3"]["message"], "写卡成功");
    EXPECT_EQ(answers["Ruv4"]["status"], 9);
    EXPECT_EQ(answers["Ruv4"]["message"], "此卡非白卡");
    EXPECT_TRUE(dcServer->violations().empty());
    EXPECT_TRUE(photos->violations().empty());
  }
}

// Page scripts through the page host on every simulated fault of the DC
// decoding server, the DC reader and its SIM card, over both links: a read,
// an ICCID read, a write, then a read overlapped by an ICCID read and one
// overlapped by a write. Every call is answered exactly once.
struct FaultCase {
  const char* link;  // "ble" or "accessory"
  const char* key;
  const char* value;
};

class RuvFaultScript : public ::testing::TestWithParam<FaultCase> {};

TEST_P(RuvFaultScript, EveryCallIsAnsweredExactlyOnce) {
  const FaultCase c = GetParam();
  RuvScene scene(c.key, c.value);
  {
    const auto dcServer = sim::servers::startDcDecodingServerForRun();
    ASSERT_NE(dcServer, nullptr);
    const auto photos = sim::servers::startRuvSimulationsForRun(true);
    bridge::WebShellController controller;
    std::ostringstream out, err;
    bridge::PageHost host(controller, nullptr, out, err);
    const std::string uuid =
        std::string(c.link) == "ble" ? "5A1D0000-0000-4000-8000-5A4400000001" : "RUV53EA00001";
    const nlohmann::json write = {uuid, "0", "89860012345678901234", "460001234567890", "13800000000"};
    int n = 0;
    auto callLine = [&](const char* action, const nlohmann::json& args) {
      const std::string id = "Ruv" + std::to_string(++n);
      host.handleLine(nlohmann::json{{"callbackId", id}, {"service", "RuvU53Reader"}, {"action", action}, {"args", args}}
                          .dump());
    };
    auto wait = [&](double seconds) { platform::RunLoop::main().runFor(platform::secondsF(seconds)); };
    callLine("goRead", {uuid});
    wait(60);
    callLine("getIccid", {uuid});
    wait(45);
    callLine("writeCard", write);
    wait(45);
    callLine("goRead", {uuid});  // the read starts 3 s later and relays
    wait(3.5);
    callLine("getIccid", {uuid});
    wait(60);
    callLine("goRead", {uuid});
    wait(3.5);
    callLine("writeCard", write);
    wait(60);
    std::map<std::string, int> answers;
    std::istringstream lines_out(out.str());
    for (std::string l; std::getline(lines_out, l);) {
      const auto j = nlohmann::json::parse(l, nullptr, false);
      if (j.is_object() && j.contains("callbackId")) ++answers[j["callbackId"].get<std::string>()];
    }
    for (int i = 1; i <= n; ++i) EXPECT_EQ(answers["Ruv" + std::to_string(i)], 1) << "Ruv" << i << "\n" << out.str();
    EXPECT_EQ(answers.size(), static_cast<std::size_t>(n)) << out.str();
    if (std::string(c.key) == "none") {
      // The sound peers: the overlapped calls get their right answers.
      std::map<std::string, std::string> text;
      for (const auto& [id, j] : answersByCallback(out.str()))
        if (j.contains("message") && j["message"].is_string()) text[id] = j["message"].get<std::string>();
      EXPECT_EQ(text["Ruv4"].substr(0, 9), "测试样");
      EXPECT_EQ(text["Ruv5"], "此卡非白卡");
      EXPECT_EQ(text["Ruv6"].substr(0, 9), "测试样");
      EXPECT_EQ(text["Ruv7"], "写卡失败");  // the card was written by Ruv3
    }
  }
}

std::vector<FaultCase> faultCases() {
  std::vector<FaultCase> cases;
  const std::pair<const char*, std::vector<const char*>> faults[] = {
      {"none", {"none"}},
      {"sim.dcServer.fault",
       {"refuse", "closeMidFrame", "silence", "split", "garbled", "short", "lengthBelow4", "lengthNegative",
        "lengthPastBytes", "errorStatus", "closeAfterReply", "closeOnNextRequest", "closeOnRequest", "cardAtStep7",
        "shortCardMessage"}},
      {"dc.sim.fault", {"refused", "noCard", "silence", "corruptedFrame", "dropMidRelay", "notifyOnly", "neverOpen"}},
      {"dc.sim.simFault",
       {"noSim", "handshakeRefused", "failStatus", "replyLost", "replyDoubled", "otherModule", "shortReply",
        "dropMidCommand"}},
  };
  for (const char* link : {"ble", "accessory"})
    for (const auto& [key, values] : faults)
      for (const char* v : values) cases.push_back({link, key, v});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Faults, RuvFaultScript, ::testing::ValuesIn(faultCases()), [](const auto& info) {
  const std::string key = info.param.key;
  const std::string family = key == "none" ? "" : key == "sim.dcServer.fault" ? "server_" : key == "dc.sim.fault" ? "reader_" : "sim_";
  return std::string(info.param.link) + "_" + family + info.param.value;
});

}  // namespace
