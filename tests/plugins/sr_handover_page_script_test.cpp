// Page scripts played through the page host against SR readers that each
// hold their own identity card and SIM card (device objects of
// "bluetooth.sim.devices"): which reader a call reaches after resetReader, a
// reset during a read, both SR plugins naming two readers, and calls made at
// once for a reader that cannot connect. Every call is answered exactly once.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "bridge/page_host.h"
#include "bridge/web_shell_controller.h"
#include "plugins/sr_reader_v1.h"
#include "sim/radio/default_devices.h"
#include "sim/sr/engine_reader.h"
#include "sim/sr/sim_card_readback.h"
#include "tests/plugins/sr_page_fixture.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kA = "5A:52:00:00:00:01";
constexpr const char* kB = "5A:52:00:00:00:02";
constexpr const char* kUuidA = "5A1D0000-0000-4000-8000-5A5200000001";
constexpr const char* kUuidB = "5A1D0000-0000-4000-8000-5A5200000002";
const std::string kCardA = "甲一|000000199001010011|示例省模拟市演示路1号|女|20200101|20400101|汉族|19900101|模拟市公安局";
const std::string kCardB = "乙二|000000199202020022|示例省模拟市演示路1号|女|20200101|20400101|汉族|19900101|模拟市公安局";

// An SR reader with its own identity card and a blank SIM card of its own.
json srReader(const std::string& name, const std::string& address, const std::string& person,
              const std::string& idNumber, const std::string& iccid) {
  return {{"family", "sr"},
          {"name", name},
          {"address", address},
          {"card", {{"name", person}, {"idNumber", idNumber}}},
          {"simCard", {{"iccid", iccid}}}};
}
json twoReaders(const std::string& nameB) {
  return json::array({srReader("SR-Reader-0001", kA, "甲一", "000000199001010011", "89990000000000011111"),
                      srReader(nameB, kB, "乙二", "000000199202020022", "89990000000000022222")});
}

std::string line(const std::string& id, const std::string& service, const std::string& action, json args) {
  return json{{"callbackId", id}, {"service", service}, {"action", action}, {"args", std::move(args)}}.dump();
}
std::string read(const std::string& id, const std::string& uuid) {
  return line(id, "SrReader", "goRead_v2", {uuid, "SR-Reader-0001"});
}
std::string reset() { return line("reset", "SrReader", "resetReader", json::array()); }
std::string wait(int seconds) { return json{{"host", "wait"}, {"seconds", seconds}}.dump(); }
std::string simCard(const std::string& reader) { return json{{"host", "simCard"}, {"reader", reader}}.dump(); }

struct Scenario {
  std::string name;
  json devices;
  std::vector<std::string> lines;
  std::map<std::string, std::string> expected;  // callback id -> message
  std::map<std::string, json> simCards;         // reader address -> fields expected of its SIM card
  int tailSeconds = 35;                         // the page stays this long after its last line
  std::map<std::string, json> settings;         // sim.srServers.* and the like
};

std::vector<Scenario> scenarios() {
  std::vector<Scenario> out;
  // Two readers of one name. After a read on A and resetReader, a write
  // naming B writes B's card; A's stays blank.
  out.push_back({"ResetThenWriteTheOtherReader",
                 twoReaders("SR-Reader-0001"),
                 {read("R1", kUuidA), wait(35), reset(),
                  line("W1", "SrReader", "writeCard", {kUuidB, "", "", "460002222222222", "13800000002"}), wait(20),
                  simCard(kA), simCard(kB)},
                 {{"R1", kCardA}, {"W1", ""}},
                 {{kA, {{"blank", true}, {"imsi", ""}}},
                  {kB, {{"blank", false}, {"imsi", "460002222222222"}, {"smsCentre", "13800000002"}}}}});
  // The reset closes the session, so the reader advertises and is found again.
  out.push_back({"ReadResetRead",
                 twoReaders("SR-Reader-0001"),
                 {read("R1", kUuidA), wait(35), reset(), read("R2", kUuidA), wait(35)},
                 {{"R1", kCardA}, {"R2", kCardA}}});
  out.push_back({"ResetThenReadTheOtherReader",
                 twoReaders("SR-Reader-0001"),
                 {read("R1", kUuidA), wait(35), reset(), read("R2", kUuidB), wait(35)},
                 {{"R1", kCardA}, {"R2", kCardB}}});
  // A reset during the read (the SAM server pauses 1 s before each answer,
  // so the read lasts several seconds): the read goes on to its one answer,
  // then the session closes and the next read finds the reader again.
  out.push_back({"ResetDuringARead",
                 twoReaders("SR-Reader-0001"),
                 {read("R1", kUuidA), wait(4), reset(), wait(35), read("R2", kUuidA), wait(35)},
                 {{"R1", kCardA}, {"R2", kCardA}},
                 {},
                 35,
                 {{"sim.srServers.slowMs", 1000}}});
  // The two plugins name two readers at once: each reads its own card
  // (SrReader_v1 matches B in the device list this test delivers to it).
  out.push_back({"TwoPluginsTwoReaders",
                 twoReaders("SR-Reader-0002"),
                 {read("R1", kUuidA), line("V1", "SrReader_v1", "goRead_v2", {"uuid", "SR-Reader-0002"}),
                  json{{"host", "srDeviceList"}, {"names", {"SR-Reader-0002"}}}.dump(), wait(40),
                  read("R2", kUuidA), wait(35)},
                 {{"R1", kCardA}, {"V1", kCardB}, {"R2", kCardA}}});
  // A reader that advertises but has no UART service: three calls at once
  // share the one failed hand-over and are all answered by 12 s.
  out.push_back({"ThreeCallsForAReaderThatCannotConnect",
                 json::array({{{"name", "SR-Reader-0001"}, {"address", kA}}}),
                 {read("R1", kUuidA), line("I1", "SrReader", "getIccid", {kUuidA}),
                  line("W1", "SrReader", "writeCard", {kUuidA, "", "", "460002222222222", "13800000002"})},
                 {{"R1", "读取身份证失败:阅读器监听失败"},
                  {"I1", "读ICCID失败:阅读器监听失败"},
                  {"W1", "写卡失败:阅读器监听失败"}},
                 {},
                 12});
  return out;
}

class SrHandOverPageScriptTest : public srtest::SrPageTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(SrHandOverPageScriptTest, EachCallReachesTheReaderItNames) {
  const Scenario& sc = GetParam();
  sim::sr::installEngineReaders();
  // The radio of the scenario's devices in place of the fixture's (whose
  // scan would step the driven clock for nothing).
  central->stopScan();
  radio = sim::radio::makeRadio(sc.devices);
  central = srtest::CentralManager::create(&caller, nullptr, radio);
  startPage(sc.settings);
  // A read that starts before the server list has arrived goes to the SAM
  // server as its fall-back.
  auto& s = platform::settings();
  for (const auto& [host, port] : {std::pair{sr::login::kFallbackAHost, sr::login::kFallbackAPort},
                                   std::pair{sr::login::kFallbackBHost, sr::login::kFallbackBPort}}) {
    s.set(host, servers->sam().host());
    s.set(port, servers->sam().port());
  }
  bridge::PageHost::registerHostEvent("simCard", [this](const json& l) {
    return sim::sr::simCardReadBack(*radio, l.value("reader", ""));
  });
  std::map<std::string, json> cards;
  std::map<std::string, std::vector<json>> answers;
  {
    bridge::WebShellController controller;
    // The device list SrReader_v1 waits for (nothing in the system sends one).
    bridge::PageHost::registerHostEvent("srDeviceList", [&controller](const json& l) {
      std::vector<sr::SRMyPeripheral> list;
      for (const auto& name : l["names"]) {
        list.emplace_back();
        list.back().setAdvName(name.get<std::string>());
      }
      if (auto* v1 = static_cast<SrReader_v1*>(controller.existingInstance("SrReader_v1")))
        v1->didUpdatePeripheralList(list);
      return nlohmann::ordered_json::object();
    });
    std::ostringstream out, err;
    bridge::PageHost host(controller, nullptr, out, err);
    for (const auto& l : sc.lines) {
      const auto step = host.handleLine(l);
      if (step.kind == bridge::PageHost::Step::Wait) platform::RunLoop::main().runFor(step.wait);
      const auto j = json::parse(l);
      if (j.value("host", "") == "simCard") {
        std::istringstream printed(out.str());
        std::string last;
        for (std::string x; std::getline(printed, x);) last = x;
        cards[j["reader"]] = json::parse(last)["simCard"];
      }
    }
    platform::RunLoop::main().runFor(std::chrono::seconds(sc.tailSeconds));
    std::istringstream outLines(out.str());
    for (std::string l; std::getline(outLines, l);) {
      const auto j = json::parse(l, nullptr, false);
      if (j.is_object() && j.contains("callbackId")) answers[j["callbackId"]].push_back(j);
    }
    for (const auto& l : sc.lines) {
      const auto j = json::parse(l);
      if (!j.contains("callbackId") || j["action"] == "resetReader") continue;
      const std::string id = j["callbackId"];
      SCOPED_TRACE(id);
      ASSERT_EQ(answers[id].size(), 1u) << out.str() << err.str();
      if (auto it = sc.expected.find(id); it != sc.expected.end()) EXPECT_EQ(answers[id][0]["message"], it->second);
    }
    EXPECT_EQ(answers.count("reset"), 0u) << "resetReader never answers";
    for (const auto& [reader, fields] : sc.simCards) {
      SCOPED_TRACE(reader);
      ASSERT_TRUE(cards[reader].is_object());
      for (const auto& [key, value] : fields.items()) EXPECT_EQ(cards[reader][key], value) << key;
    }
    bridge::PageHost::registerHostEvent("srDeviceList", nullptr);
  }
  bridge::PageHost::registerHostEvent("simCard", nullptr);
  endPage();
  sim::sr::setReaderFactory(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Pages, SrHandOverPageScriptTest, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

}  // namespace
