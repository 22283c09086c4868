// Page scripts played through the page host against the SR family under
// faults: the SAM server's result forms and each of its faults, both SR
// plugins on one page, calls that overlap (both plugins at once, two calls of
// one plugin at once, under a server fault), and a module that starves the
// phone of credits. Every call the plugins answer must be answered exactly
// once; a call for a reader that never advertises stays unanswered (there is
// no scan time-out).
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "SRIDCardReader/servers/server_list_file.h"
#include "SRIDCardReader/servers/sr_login_settings.h"
#include "bridge/page_host.h"
#include "bridge/web_shell_controller.h"
#include "platform/user_defaults.h"
#include "sim/sr/engine_reader.h"
#include "tests/plugins/sr_page_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kUuid = "5A1D0000-0000-4000-8000-5A5200000001";
const std::string kRecord =
    "测试样|000000199001010000|示例省模拟市演示路1号|女|20200101|20400101|汉族|19900101|模拟市公安局";
const std::string kIccid = "89990000000000012345";
const std::string kScanTimeout = "读卡器连接失败，请重新设置";  // SrReader_v1 with no device list

std::string read(const std::string& id, const std::string& service = "SrReader", const std::string& uuid = kUuid) {
  return nlohmann::json{{"callbackId", id}, {"service", service}, {"action", "goRead_v2"},
                        {"args", {uuid, "SR-Reader-0001"}}}
      .dump();
}
std::string iccid(const std::string& id, const std::string& service = "SrReader") {
  return nlohmann::json{{"callbackId", id}, {"service", service}, {"action", "getIccid"}, {"args", {kUuid}}}.dump();
}
std::string write(const std::string& id, const std::string& service = "SrReader") {
  return nlohmann::json{{"callbackId", id},
                        {"service", service},
                        {"action", "writeCard"},
                        {"args", {kUuid, "1", "89990000000000012345", "460001234567890", "13800100500"}}}
      .dump();
}
std::string wait(int seconds) { return nlohmann::json{{"host", "wait"}, {"seconds", seconds}}.dump(); }
// Switches the SAM server's result form from the page (a host line of this test).
std::string result(const std::string& form) { return nlohmann::json{{"host", "srResult"}, {"form", form}}.dump(); }

struct Scenario {
  std::string name;
  std::map<std::string, nlohmann::json> settings;  // sim.srServers.* and the like
  bool starveCredits = false;
  std::vector<std::string> lines;
  std::map<std::string, std::string> expected;  // callback id -> message, where it is known
  std::vector<std::string> unanswered;          // callback ids never answered
};

// A card read, the ICCID and a write, for every server behaviour.
std::vector<std::string> readCheckWrite() {
  return {read("R1"), wait(35), iccid("I1"), wait(10), write("W1"), wait(10)};
}

std::vector<Scenario> scenarios() {
  std::vector<Scenario> out;
  out.push_back({"F2", {}, false, readCheckWrite(), {{"R1", kRecord}, {"I1", kIccid}, {"W1", ""}}});
  // F3: no result the plugin takes; the read ends with its time-out, the
  // reader's beep does not stall it, and the next read and check work.
  out.push_back({"F3",
                 {{"sim.srServers.result", "F3"}},
                 false,
                 {read("R1"), wait(35), result("F2"), read("R2"), wait(35), iccid("I1"), wait(10)},
                 {{"R1", "读取超时"}, {"R2", kRecord}, {"I1", kIccid}}});
  // F4: SrReader takes no JSON result: its read is answered with the
  // time-out's text as soon as it ends.
  out.push_back({"F4",
                 {{"sim.srServers.result", "F4"}},
                 false,
                 {read("R1"), wait(35), result("F2"), read("R2"), wait(35)},
                 {{"R1", "读取超时"}, {"R2", kRecord}}});
  for (const char* fault :
       {"listRefused", "listEmpty", "listMissing", "loginRefused", "loginMalformed", "loginWrongCommand",
        "badSignature", "relayStatus", "unknownCommand", "closeMidFrame", "closeMidRelay", "silence", "garbled",
        "lengthBelowTwo", "lengthBeyondBytes", "lengthOver5000", "damagedF2", "refuse"})
    out.push_back({std::string("fault_") + fault, {{"sim.srServers.fault", fault}}, false, readCheckWrite(), {}});
  // Both plugins: SrReader_v1 becomes the facade's delegate and asks for a
  // scan restart in the middle of SrReader's calls; the restart waits while
  // the reader's session is open, so SrReader's later calls still work.
  out.push_back({"BothPlugins",
                 {},
                 false,
                 {read("R1"), wait(35), read("V1", "SrReader_v1"), wait(2), read("R2"), wait(35), iccid("I1"),
                  wait(10), write("W1"), wait(10), iccid("VI", "SrReader_v1"), write("VW", "SrReader_v1")},
                 {{"R1", kRecord},
                  {"V1", kScanTimeout},
                  {"R2", kRecord},
                  {"I1", kIccid},
                  {"W1", ""},
                  {"VI", "设备未连接"},
                  {"VW", "未找到设备"}}});
  // Overlaps: calls made in the same instant, each answered as it would be
  // alone. Both plugins' reads at once (SrReader_v1's scan restart must not
  // take the reader from SrReader's connection or read), in either order
  // and with SrReader's read already under way.
  out.push_back({"BothPluginsReadAtOnce",
                 {},
                 false,
                 {read("R1"), read("V1", "SrReader_v1"), wait(40), read("R2"), wait(35), iccid("I1"), wait(10)},
                 {{"R1", kRecord}, {"V1", kScanTimeout}, {"R2", kRecord}, {"I1", kIccid}}});
  out.push_back({"V1ReadThenSrReaderRead",
                 {},
                 false,
                 {read("V1", "SrReader_v1"), read("R1"), wait(40)},
                 {{"R1", kRecord}, {"V1", kScanTimeout}}});
  out.push_back({"V1ReadDuringSrReaderRead",
                 {},
                 false,
                 {read("R1"), wait(1), read("V1", "SrReader_v1"), wait(40)},
                 {{"R1", kRecord}, {"V1", kScanTimeout}}});
  // One plugin's calls at once, before the reader is discovered (each starts
  // its own step on discovery) and after (the reader is found).
  out.push_back({"TwoReadsBeforeDiscovery", {}, false, {read("R1"), read("R2"), wait(40)},
                 {{"R1", kRecord}, {"R2", kRecord}}});
  out.push_back({"ReadAndIccidBeforeDiscovery", {}, false, {read("R1"), iccid("I1"), wait(40)},
                 {{"R1", kRecord}, {"I1", kIccid}}});
  out.push_back({"TwoReadsAtOnce", {}, false, {read("R0"), wait(35), read("R1"), read("R2"), wait(40)},
                 {{"R0", kRecord}, {"R1", kRecord}, {"R2", kRecord}}});
  // The ICCID read closes the reader after it: the read started with it
  // keeps the reader until it is over.
  out.push_back({"ReadAndIccidAtOnce", {}, false, {read("R0"), wait(35), read("R1"), iccid("I1"), wait(40)},
                 {{"R0", kRecord}, {"R1", kRecord}, {"I1", kIccid}}});
  out.push_back({"IccidAndReadAtOnce", {}, false, {read("R0"), wait(35), iccid("I1"), read("R1"), wait(40)},
                 {{"R0", kRecord}, {"R1", kRecord}, {"I1", kIccid}}});
  out.push_back({"TwoIccidsAtOnce", {}, false, {read("R0"), wait(35), iccid("I1"), iccid("I2"), wait(40)},
                 {{"R0", kRecord}, {"I1", kIccid}, {"I2", kIccid}}});
  // The first write takes the blank card; the second finds it written.
  out.push_back({"TwoWritesAtOnce", {}, false, {read("R0"), wait(35), write("W1"), write("W2"), wait(40)},
                 {{"R0", kRecord}, {"W1", ""}, {"W2", "写卡失败"}}});
  out.push_back({"WriteDuringRead", {}, false, {read("R0"), wait(35), read("R1"), write("W1"), wait(40)},
                 {{"R0", kRecord}, {"R1", kRecord}, {"W1", ""}}});
  // The SAM server closes the connection instead of answering the relay:
  // every read fails with its own answer, the SIM calls that overlap them
  // are not disturbed, and SrReader_v1 still gets its time-out.
  out.push_back({"ServerClosesDuringOverlappingCalls",
                 {{"sim.srServers.fault", "closeMidRelay"}},
                 false,
                 {read("R1"), read("R2"), iccid("I1"), read("V1", "SrReader_v1"), wait(40), write("W1"), read("R3"),
                  wait(40)},
                 {{"R1", "连接后台失败"},
                  {"R2", "连接后台失败"},
                  {"R3", "连接后台失败"},
                  {"I1", kIccid},
                  {"W1", ""},
                  {"V1", kScanTimeout}}});
  out.push_back({"CreditStarvedModule", {}, true, readCheckWrite(), {}});
  out.push_back({"ReaderNeverAdvertises",
                 {},
                 false,
                 {read("R0", "SrReader", "5A1D0000-0000-4000-8000-000000000099"), wait(5)},
                 {},
                 {"R0"}});
  return out;
}

class SrFaultPageScriptTest : public srtest::SrPageTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(SrFaultPageScriptTest, EveryCallIsAnsweredExactlyOnce) {
  const Scenario& sc = GetParam();
  startPage(sc.settings);
  auto moduleSettings = settings("SR-Reader-0001", "5A:52:00:00:00:01");
  moduleSettings.expectSequence = false;
  moduleSettings.starveCredits = sc.starveCredits;
  auto module = addModule(moduleSettings);
  module->setReader(std::make_shared<sim::sr::EngineReader>(sim::sr::ReaderConfig::fromSettings()));
  // The facade refreshes the server list in the background from its
  // creation, and this fixture names no fall-back SAM server: a read started
  // before the refresh has ended finds no server (-9). The page starts once
  // it has ended, with the list or, under a manager fault, without.
  {
    const auto login = sr::srLoginSettings().srReader;
    facade = std::make_shared<sr::SRIDCardReader>(login.managerHost, login.managerPort, login.account,
                                                  login.password, login.key);
    EXPECT_TRUE(platform::RunLoop::main().runUntil(platform::deadlineAfter(120s), [] {
      return platform::UserDefaults::standard().hasKey(sr::kRefreshStampKey);
    })) << "the server-list refresh never ended";
  }
  bridge::PageHost::registerHostEvent("srResult", [this](const nlohmann::json& line) {
    servers->sam().setResult(line.value("form", "F2"));
    return nlohmann::ordered_json::object();
  });
  std::map<std::string, std::vector<nlohmann::json>> answers;
  {
    bridge::WebShellController controller;
    std::ostringstream out, err;
    bridge::PageHost host(controller, nullptr, out, err);
    for (const auto& line : sc.lines) {
      const auto step = host.handleLine(line);
      if (step.kind == bridge::PageHost::Step::Wait) platform::RunLoop::main().runFor(step.wait);
    }
    // Late or second answers (a read's 30 s time-out, a 20 s scan time-out) come by now.
    platform::RunLoop::main().runFor(35s);
    std::istringstream outLines(out.str());
    for (std::string l; std::getline(outLines, l);) {
      const auto j = nlohmann::json::parse(l, nullptr, false);
      if (j.is_object() && j.contains("callbackId")) answers[j["callbackId"]].push_back(j);
    }
    std::set<std::string> made;
    for (const auto& line : sc.lines) {
      const auto j = nlohmann::json::parse(line);
      if (j.contains("callbackId")) made.insert(j["callbackId"]);
    }
    for (const auto& id : made) {
      SCOPED_TRACE(id);
      const bool silent = std::find(sc.unanswered.begin(), sc.unanswered.end(), id) != sc.unanswered.end();
      EXPECT_EQ(answers[id].size(), silent ? 0u : 1u) << out.str() << err.str();
      if (auto it = sc.expected.find(id); it != sc.expected.end() && answers[id].size() == 1)
        EXPECT_EQ(answers[id][0]["message"], it->second);
    }
    for (const auto& [id, list] : answers) EXPECT_TRUE(made.count(id)) << "an answer to no call: " << id;
  }
  bridge::PageHost::registerHostEvent("srResult", nullptr);
  endPage();
}

INSTANTIATE_TEST_SUITE_P(Pages, SrFaultPageScriptTest, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

}  // namespace
