// The bundled page script's reader lines, played through the page host against
// the simulated radio built from its embedded default devices, on virtual
// time: the device list holds the simulated Serial-GATT reader and the card
// read answers that reader's ID record string.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "bridge/page_host.h"
#include "plugin_test_support.h"
#include "serialgatt/serialgatt_exchange.h"
#include "sim/radio/default_devices.h"
#include "sim/serialgatt/serialgatt_reader.h"

namespace {

using namespace std::chrono_literals;

// Picks out the lines that the reader exchange needs: calls to its two services, and the host's
// wait and quit steps. The waits must stay in, because they give the simulated reader time to work
// between calls.
std::vector<std::string> readerLines() {
  std::ifstream in(std::string(ZIZAR_SOURCE_DIR) + "/www/page-script.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions marks a bad line as discarded, so blank or malformed lines are
    // passed over.
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    const std::string service = j.value("service", "");
    if (service == "VELBluetoothSerial" || service == "SsReader" || (j.contains("host") &&
        (j["host"] == "wait" || j["host"] == "quit")))
      lines.push_back(line);
  }
  return lines;
}

TEST(PluginsPageScript, BundledScriptListsTheSimulatedReaderAndReadsItsCard) {
  // Installed first, so that everything created afterwards takes its time from this clock.
  platform::ManualClock clock;
  platform::ScopedClock scoped(clock);
  serialgatt::Exchange::shared().resetForTesting();
  // Registered before the radio is built, as the default devices include a reader of this family.
  sim::serialgatt::registerSerialGattFamily();
  auto radio = sim::radio::makeRadio(sim::radio::defaultDevices());
  platform::ble::setDefaultBackend(radio);
  {
    // The controller and host live in an inner block, so they are gone before the loop runs a last
    // time and the backend is removed.
    bridge::WebShellController controller;
    std::ostringstream out, err;
    bridge::PageHost host(controller, nullptr, out, err);
    const auto lines = readerLines();
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
      const auto step = host.handleLine(line);
      if (step.kind == bridge::PageHost::Step::Quit) break;
      // A wait step moves virtual time forward and runs whatever falls due, which is when the scan
      // results and card data arrive.
      if (step.kind == bridge::PageHost::Step::Wait) platform::RunLoop::main().runFor(step.wait);
    }
    std::map<std::string, nlohmann::json> answers;
    std::istringstream lines_out(out.str());
    for (std::string l; std::getline(lines_out, l);) {
      const auto j = nlohmann::json::parse(l, nullptr, false);
      // Keyed by callback id, so a later answer for the same id replaces the earlier one.
      if (j.is_object() && j.contains("callbackId")) answers[j["callbackId"]] = j;
    }
    ASSERT_TRUE(answers.count("Read1")) << out.str() << err.str();
    EXPECT_EQ(answers["Read1"]["status"], 1);
    EXPECT_EQ(answers["Read1"]["message"],
              "测试样|000000199001010000|示例省模拟市演示路1号|女|20200101|20400101|汉族|19900101|模拟市公安局");
    ASSERT_TRUE(answers.count("List1")) << out.str();
    bool listed = false;
    // Looks for the reader anywhere in the list, since other devices may appear beside it in any
    // order.
    for (const auto& entry : answers["List1"]["message"])
      listed |= entry["uuid"] == "5A1D0000-0000-4000-8000-5A5300000001" && entry["name"] == "SS-Reader-0001";
    EXPECT_TRUE(listed) << answers["List1"].dump();
  }
  // Lets work still queued by the destroyed controller run out before the backend goes.
  platform::RunLoop::main().runFor(10ms);
  platform::ble::setDefaultBackend(nullptr);
}

}  // namespace
