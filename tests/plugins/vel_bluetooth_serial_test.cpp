// VELBluetoothSerial through the bridge against the simulated radio, on
// virtual time.
#include "plugins/vel_bluetooth_serial.h"

#include <gtest/gtest.h>

#include "platform/log.h"
#include "plugin_test_support.h"
#include "serialgatt/serialgatt_exchange.h"
#include "sim/radio/default_devices.h"
#include "sim/serialgatt/serialgatt_reader.h"

namespace {

using namespace std::chrono_literals;
using sim::serialgatt::SerialGattReader;

// Each test starts with two advertising readers, an existing plugin and an empty page. Tests call
// actions through the bridge, advance the virtual clock with `run`, then look up answers by the id
// that `call` returned, so nothing is answered until time is run forward.
class VELBluetoothSerialTest : public PluginFixture {
 protected:
  void SetUp() override {
    PluginFixture::SetUp();
    // The exchange is a shared object that outlives a single test, so it is reset here to keep one
    // test's state out of the next.
    serialgatt::Exchange::shared().resetForTesting();
    first = SerialGattReader::make("SS-Reader-0001", "5A:53:00:00:00:01");
    second = SerialGattReader::make("SS-Reader-0002", "5A:53:00:00:00:02");
    // The two values differ so that a list entry can be matched to its reader by signal as well as
    // by identifier.
    first->setRssi(-48);
    second->setRssi(-71);
    radio->addPeripheral(first);
    radio->addPeripheral(second);
    // The page checks Bluetooth first: that creates the plugin, whose central
    // learns the radio's state shortly after (a list asked of a central that
    // does not know its state yet scans nothing, as on the platform).
    call("VELBluetoothSerial", "isEnabled");
    // Long enough for the 0.2 s answer of isEnabled to arrive. It is then cleared with the rest,
    // so answer counts in the tests start from zero.
    run(300ms);
    page.answers.clear();
  }
  // The cast is unchecked and relies on the controller keeping this class under that name. Used to
  // reach the plugin's buffer and its BLE object, which the bridge does not expose.
  VELBluetoothSerial* plugin() {
    return static_cast<VELBluetoothSerial*>(controller->existingInstance("VELBluetoothSerial"));
  }
  // Calls `action` and runs until its one answer; returns it with its delay.
  std::pair<Answer, double> answerOf(const std::string& action, nlohmann::json args = nlohmann::json::array(),
                                     platform::Duration wait = 12s) {
    // Taken before the call, so the returned delay covers the whole action.
    const auto t0 = clock.now();
    const std::string id = call("VELBluetoothSerial", action, std::move(args));
    // The full wait is run even if the answer comes early, so a second, unwanted answer is counted
    // too. `wait` must be longer than the slowest expected answer; the default 12 s covers the 10
    // s scan of list_v2.
    run(wait);
    const auto answers = page.to(id);
    EXPECT_EQ(answers.size(), 1u) << action;
    // An empty answer with delay -1 lets the caller's own expectations fail instead of indexing an
    // empty vector.
    if (answers.empty()) return {Answer{}, -1};
    return {answers[0], since(t0, answers[0])};
  }

  std::shared_ptr<SerialGattReader> first, second;
};

// Entry 0 is expected to be `first`, which was both added first and has the stronger signal.
TEST_F(VELBluetoothSerialTest, ListAnswersEntriesAfterItsScan) {
  const auto [a, delay] = answerOf("list");
  EXPECT_NEAR(delay, 5.0, 0.01);
  EXPECT_EQ(a.status(), 1);
  // An ASSERT, because the next line dereferences the message.
  ASSERT_TRUE(a.result.message() && a.result.message()->is_array());
  const nlohmann::json& list = *a.result.message();
  ASSERT_EQ(list.size(), 2u);
  for (const auto& [entry, reader, rssi] :
       {std::tuple{list[0], first, -48}, std::tuple{list[1], second, -71}}) {
    // All three keys carry the same string, the one that connect accepts as its argument.
    EXPECT_EQ(entry["uuid"], reader->identifierString());
    EXPECT_EQ(entry["id"], reader->identifierString());
    EXPECT_EQ(entry["address"], reader->identifierString());
    EXPECT_EQ(entry["name"], *reader->name());
    EXPECT_EQ(entry["rssi"], rssi);
  }
}

// Takes entry 1 rather than entry 0, so a reader plugin that ignored the identifier and used the
// first reader found would fail the read count on `second`.
TEST_F(VELBluetoothSerialTest, ListedUuidIsWhatTheReaderPluginTakes) {
  const auto [list, delay] = answerOf("list_v2");
  ASSERT_TRUE(list.result.message());
  const std::string uuid = (*list.result.message())[1]["uuid"];
  const std::string id = call("SsReader", "goRead", {uuid});
  run(10s);
  ASSERT_EQ(page.to(id).size(), 1u);
  // Compared as one string, so the order of the nine fields and their separators is checked along
  // with the values.
  EXPECT_EQ(page.to(id)[0].text(),
            "测试样|000000199001010000|示例省模拟市演示路1号|女|20200101|20400101|汉族|19900101|模拟市公安局");
  EXPECT_EQ(second->readCommands(), 1);
}

TEST_F(VELBluetoothSerialTest, ListV2AnswersFromTheKnownListOrAfterAFreshScan) {
  // Empty list: a 10 s scan.
  auto [a, d1] = answerOf("list_v2");
  EXPECT_NEAR(d1, 10.0, 0.01);
  EXPECT_EQ(a.result.message()->size(), 2u);
  // Known list, no mode or any other mode: 0.1 s, no scan.
  auto third = SerialGattReader::make("SS-Reader-0003", "5A:53:00:00:00:03");
  // Added after the first scan, so its presence in a later list shows whether that call scanned
  // again.
  radio->addPeripheral(third);
  // The 1 s wait is enough only because these calls do not scan; a scan would leave them
  // unanswered and fail the count in `answerOf`.
  for (const nlohmann::json& args : {nlohmann::json::array(), nlohmann::json{"quick"}, nlohmann::json{nullptr}}) {
    auto [b, d2] = answerOf("list_v2", args, 1s);
    EXPECT_NEAR(d2, 0.1, 0.01);
    EXPECT_EQ(b.result.message()->size(), 2u) << "no scan: the new reader is not there";
  }
  // forceRefresh: a new scan and the fresh list after 10.0 s.
  auto [c, d3] = answerOf("list_v2", {"forceRefresh"});
  EXPECT_NEAR(d3, 10.0, 0.01);
  EXPECT_EQ(c.result.message()->size(), 3u);
}

TEST_F(VELBluetoothSerialTest, PeripheralWithoutANameIsListedByItsIdentifier) {
  sim::radio::PeripheralConfig config = sim::radio::transparentUartReader("x", "5A:53:00:00:00:0A");
  // Both the peripheral's own name and the advertised one are removed, so neither can be used for
  // the entry.
  config.name.reset();
  config.advertisement.localName.reset();
  auto unnamed = radio->addPeripheral(config);
  const auto [a, delay] = answerOf("list");
  // Guards the loop: without it the test would pass if the unnamed peripheral were missing from
  // the list altogether.
  bool seen = false;
  for (const auto& e : *a.result.message()) {
    if (e["uuid"] == unnamed->identifierString()) {
      seen = true;
      EXPECT_EQ(e["name"], unnamed->identifierString());
    }
  }
  EXPECT_TRUE(seen);
}

// Status 1 is the OK answer and carries no message; with the radio off the status is 9 and the
// message is the number 4.
TEST_F(VELBluetoothSerialTest, IsEnabledReportsThePowerState) {
  auto [on, d1] = answerOf("isEnabled", nlohmann::json::array(), 1s);
  EXPECT_NEAR(d1, 0.2, 0.01);
  EXPECT_EQ(on.status(), 1);
  EXPECT_FALSE(on.result.message().has_value());
  radio->setPoweredOn(false);
  // Gives the power change time to reach the plugin's central before it is asked.
  run(100ms);
  auto [off, d2] = answerOf("isEnabled", nlohmann::json::array(), 1s);
  EXPECT_EQ(off.status(), 9);
  EXPECT_EQ(*off.result.message(), 4);
  // Bluetooth off: the list answers are empty.
  auto [list, d3] = answerOf("list");
  // The readers are still registered with the radio, so the empty array comes from the power
  // state. The call is still answered, not left hanging.
  EXPECT_TRUE(list.result.message()->empty());
}

// The order of the steps matters: the first, failing connect runs the 6 s scan that fills the
// list, which is why the later connects get an answer within 2 s.
TEST_F(VELBluetoothSerialTest, ConnectionActionsAndTheirEnglishTexts) {
  // Unknown identifier, with an empty list: scan 6 s, then look up.
  auto [unknown, d1] = answerOf("connect", {"00000000-0000-0000-0000-000000000001"}, 8s);
  EXPECT_NEAR(d1, 6.0, 0.01);
  EXPECT_EQ(unknown.status(), 9);
  EXPECT_EQ(unknown.text(), "Could not find peripheral 00000000-0000-0000-0000-000000000001.");

  // A known identifier: connected, answered OK with keep-callback.
  const std::string c = call("VELBluetoothSerial", "connect", {first->identifierString()});
  run(2s);
  ASSERT_EQ(page.to(c).size(), 1u);
  EXPECT_EQ(page.to(c)[0].status(), 1);
  // The callback has to stay open after the OK, because a later drop is reported to this same
  // call.
  EXPECT_TRUE(page.to(c)[0].result.keepCallback());
  EXPECT_FALSE(page.to(c)[0].result.message().has_value());
  EXPECT_EQ(first->connectionCount(), 1u);
  EXPECT_EQ(answerOf("isConnected", nlohmann::json::array(), 1s).first.status(), 1);

  // A drop answers "Disconnected" once to the connect call.
  first->disconnect();
  run(1s);
  // Two answers in total: the OK from connecting and now the drop.
  ASSERT_EQ(page.to(c).size(), 2u);
  EXPECT_EQ(page.to(c)[1].status(), 9);
  EXPECT_EQ(page.to(c)[1].text(), "Disconnected");
  auto [nc, d2] = answerOf("isConnected", nlohmann::json::array(), 1s);
  EXPECT_EQ(nc.status(), 9);
  EXPECT_EQ(nc.text(), "Not connected");

  // Connect again, then disconnect: OK at once and no "Disconnected" later.
  const std::string c2 = call("VELBluetoothSerial", "connect", {second->identifierString()});
  run(2s);
  ASSERT_EQ(page.to(c2).size(), 1u);
  auto [dc, d3] = answerOf("disconnect", nlohmann::json::array(), 2s);
  EXPECT_EQ(dc.status(), 1);
  EXPECT_NEAR(d3, 0.0, 0.001);
  // Still only the OK after 2 s more. An end the page asked for is answered to the disconnect
  // call, not reported to the connect call as a drop.
  EXPECT_EQ(page.to(c2).size(), 1u);
  EXPECT_EQ(second->connectionCount(), 0u);
}

// Overlapping connection calls: each connect call gets its own answers and
// its failure is never answered to another call; one left unanswered by a
// later connect or a disconnect hears "Disconnected" at once, and its
// look-up no longer connects anything.
TEST_F(VELBluetoothSerialTest, OverlappingConnectCallsEachGetTheirOwnAnswer) {
  const std::string unknown = "00000000-0000-0000-0000-000000000001";
  struct Step {
    const char* action;
    std::string arg;  // connect's identifier ("first", "second" or another text)
  };
  // `expect` runs parallel to `steps`: entry i is the answer to call i.
  struct Case {
    const char* name;
    std::vector<Step> steps;                          // made in the same instant, in order
    std::vector<std::pair<int, const char*>> expect;  // per step: status and text ("" no text)
    std::size_t connected;                            // readers connected at the end
  };
  // In every row the first call is overtaken by the second. In the first row this means the
  // unknown identifier is answered "Disconnected" and not "Could not find peripheral", since its
  // look-up no longer counts.
  const std::vector<Case> cases = {
      {"a connect for an unknown reader, then one for a known reader",
       {{"connect", unknown}, {"connect", "first"}},
       {{9, "Disconnected"}, {1, ""}},
       1},
      {"two connects for two readers",
       {{"connect", "first"}, {"connect", "second"}},
       {{9, "Disconnected"}, {1, ""}},
       1},
      {"a connect, then disconnect before it looked the reader up",
       {{"connect", "first"}, {"disconnect", ""}},
       {{9, "Disconnected"}, {1, ""}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so the log check below sees only this case's lines.
    platform::CapturingLogSink logs(platform::LogLevel::Info);
    std::vector<std::string> ids;
    for (const auto& step : c.steps) {
      // Stays an empty array for disconnect; only connect passes an argument.
      nlohmann::json args = nlohmann::json::array();
      if (std::string(step.action) == "connect")
        args.push_back(step.arg == "first"    ? first->identifierString()
                       : step.arg == "second" ? second->identifierString()
                                              : step.arg);
      ids.push_back(call("VELBluetoothSerial", step.action, args));
    }
    // No time runs between the calls above, so they all overlap. 10 s leaves room for the 6 s scan
    // that the first case needs while the list is still empty, plus the connection itself.
    run(10s);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const auto answers = page.to(ids[i]);
      ASSERT_EQ(answers.size(), 1u) << c.steps[i].action << " " << i;
      EXPECT_EQ(answers[0].status(), c.expect[i].first) << i;
      EXPECT_EQ(answers[0].text(), c.expect[i].second) << i;
    }
    EXPECT_EQ(first->connectionCount() + second->connectionCount(), c.connected);
    // A drop after a failed or ended connect call is answered to nobody.
    first->disconnect();
    second->disconnect();
    run(2s);
    // Two is the most a call may get: its OK, then the drop of the connection it made. An answer
    // to a call already finished would show up in the log checked next.
    for (const auto& id : ids) EXPECT_LE(page.to(id).size(), 2u);
    EXPECT_FALSE(logs.contains("forgotten callback")) << "no answer to a call that had its last one";
    // Returns the plugin to an unconnected state with an empty page, so the next case does not
    // inherit a connection or answers.
    call("VELBluetoothSerial", "disconnect");
    run(1s);
    page.answers.clear();
  }
}

// A connect that failed is over: a later drop of another connection is not
// answered to it.
TEST_F(VELBluetoothSerialTest, AFailedConnectHearsNothingMore) {
  const std::string c = call("VELBluetoothSerial", "connect", {first->identifierString()});
  // Covers the 6 s scan made for an empty list and then the connection.
  run(8s);
  ASSERT_EQ(page.to(c).size(), 1u);
  platform::CapturingLogSink logs(platform::LogLevel::Info);
  const std::string bad = call("VELBluetoothSerial", "connect", {"00000000-0000-0000-0000-000000000001"});
  // One second is enough here: the list was filled by the first connect, so the failed look-up is
  // answered without another 6 s scan.
  run(1s);
  ASSERT_EQ(page.to(bad).size(), 1u);
  EXPECT_EQ(page.to(bad)[0].text(), "Could not find peripheral 00000000-0000-0000-0000-000000000001.");
  first->disconnect();
  run(1s);
  // `first` was connected by the earlier call, so its drop must not add an answer to the failed
  // one.
  EXPECT_EQ(page.to(bad).size(), 1u);
  EXPECT_FALSE(logs.contains("forgotten callback"));
}

// The last reported value is remembered across calls: -48 is answered, a second call at -48 stays
// silent, and after the change to -55 a third call is answered again. Callers must therefore not
// wait for an answer to every readRSSI.
TEST_F(VELBluetoothSerialTest, ReadRssiAnswersOnlyChangedValuesWhileConnected) {
  const std::string c = call("VELBluetoothSerial", "connect", {first->identifierString()});
  run(8s);
  ASSERT_EQ(page.to(c).size(), 1u);
  const std::string r1 = call("VELBluetoothSerial", "readRSSI");
  run(1s);
  ASSERT_EQ(page.to(r1).size(), 1u);
  EXPECT_EQ(*page.to(r1)[0].result.message(), -48);
  EXPECT_TRUE(page.to(r1)[0].result.keepCallback());
  const std::string r2 = call("VELBluetoothSerial", "readRSSI");
  run(1s);
  EXPECT_TRUE(page.to(r2).empty()) << "the same value is not reported again";
  first->setRssi(-55);
  const std::string r3 = call("VELBluetoothSerial", "readRSSI");
  run(1s);
  ASSERT_EQ(page.to(r3).size(), 1u);
  EXPECT_EQ(*page.to(r3)[0].result.message(), -55);
}

TEST_F(VELBluetoothSerialTest, ConnectWithoutIdentifierTakesTheFirstPeripheral) {
  // An empty string here and null further down both count as no identifier.
  const std::string c = call("VELBluetoothSerial", "connect", {""});
  run(5s);
  ASSERT_EQ(page.to(c).size(), 1u);
  EXPECT_EQ(page.to(c)[0].status(), 1);
  // The sum is checked because the test does not fix which of the two readers is taken, only that
  // exactly one is connected.
  EXPECT_EQ(first->connectionCount() + second->connectionCount(), 1u);

  // Nothing around: "Did not find any BLE peripherals", 3.0 s after the call.
  call("VELBluetoothSerial", "disconnect");
  run(1s);
  // Removed only after the disconnect, so neither an open connection nor a reachable reader is
  // left. What the earlier scan found does not satisfy the next connect.
  radio->removePeripheral(first);
  radio->removePeripheral(second);
  auto [none, delay] = answerOf("connect", {nullptr}, 8s);
  EXPECT_NEAR(delay, 3.0, 0.01);
  EXPECT_EQ(none.status(), 9);
  EXPECT_EQ(none.text(), "Did not find any BLE peripherals");
}

// Asking for a list has a side effect: it ends the current connection, and the answer then comes
// from the peripherals already known.
TEST_F(VELBluetoothSerialTest, ListWhileConnectedCancelsTheConnection) {
  const std::string c = call("VELBluetoothSerial", "connect", {""});
  run(5s);
  ASSERT_EQ(page.to(c).size(), 1u);
  const auto [list, delay] = answerOf("list");
  EXPECT_EQ(first->connectionCount() + second->connectionCount(), 0u);
  EXPECT_EQ(list.result.message()->size(), 2u) << "the existing list";
}

// None of these actions needs a connection, since no test step connects a reader first. Each row
// is one call with its expected status and message.
TEST_F(VELBluetoothSerialTest, SerialActionsWithoutData) {
  struct Case {
    const char* action;
    nlohmann::json args;
    int status;
    // An empty string or 0 is a real expected message, as for read and available on an empty
    // buffer; only JSON null means that the answer must carry none.
    nlohmann::json message;  // null: no message expected
  };
  const std::vector<Case> cases = {
      {"write", nlohmann::json::array(), 9, "data was null"},
      {"write", {nullptr}, 9, "data was null"},
      {"write", {"hello"}, 1, nullptr},
      {"subscribe", nlohmann::json::array(), 9, "delimiter was null"},
      {"unsubscribe", nlohmann::json::array(), 1, nullptr},
      {"unsubscribeRaw", nlohmann::json::array(), 1, nullptr},
      {"read", nlohmann::json::array(), 1, ""},
      {"readUntil", {"\n"}, 1, ""},
      {"available", nlohmann::json::array(), 1, 0},
  };
  for (const auto& c : cases) {
    auto [a, delay] = answerOf(c.action, c.args, 1s);
    EXPECT_EQ(a.status(), c.status) << c.action;
    if (c.message.is_null()) {
      EXPECT_FALSE(a.result.message().has_value()) << c.action;
    } else {
      // Stops the test before the dereference on the next line if the message is missing.
      ASSERT_TRUE(a.result.message().has_value()) << c.action;
      EXPECT_EQ(*a.result.message(), c.message) << c.action;
    }
  }
  // clear never answers; subscribe with a delimiter answers nothing now.
  const std::string cl = call("VELBluetoothSerial", "clear");
  const std::string sub = call("VELBluetoothSerial", "subscribe", {"\n"});
  run(1s);
  EXPECT_TRUE(page.to(cl).empty());
  EXPECT_TRUE(page.to(sub).empty());
}

TEST_F(VELBluetoothSerialTest, SerialTextIsBufferedSplitAndBounded) {
  const std::string sub = call("VELBluetoothSerial", "subscribe", {"\n"});
  VELBluetoothSerial* p = plugin();
  ASSERT_TRUE(p);
  // Two complete pieces and a remainder: each "\n" ends a chunk and is kept in it, while "ef" has
  // no delimiter yet and waits in the buffer.
  const std::string text = "ab\ncd\nef";
  // Hands the data straight to the plugin's delegate method, without a connection. The length is
  // passed separately, so the data need not end in a zero byte.
  p->bleDidReceiveDataLength(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<int>(text.size()));
  run(10ms);  // answers from outside an action reach the page through the main queue
  const auto chunks = page.to(sub);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].text(), "ab\n");
  EXPECT_EQ(chunks[1].text(), "cd\n");
  // The subscription stays open after a chunk, so one subscribe call can receive any number of
  // them.
  EXPECT_TRUE(chunks[1].result.keepCallback());
  EXPECT_EQ(p->buffer(), "ef");
  // The buffer holds "ef" at this point, so read returns "e" and leaves "f" behind.
  auto [read, d] = answerOf("read", nlohmann::json::array(), 1s);
  EXPECT_EQ(read.text(), "e") << "all but the last character";
  EXPECT_EQ(p->buffer(), "f");
  // Bytes that are not UTF-8 text are not buffered; a flood stays bounded.
  const std::uint8_t bad[] = {0xFF, 0xFE};
  p->bleDidReceiveDataLength(bad, 2);
  EXPECT_EQ(p->buffer(), "f");
  // Ends the subscription so that the blocks below go to the buffer alone. They add up to 100 ×
  // 4096 = 409,600 bytes.
  call("VELBluetoothSerial", "unsubscribe");
  const std::string block(4096, 'x');
  for (int k = 0; k < 100; ++k)
    p->bleDidReceiveDataLength(reinterpret_cast<const std::uint8_t*>(block.data()), 4096);
  EXPECT_LE(p->buffer().size(), VELBluetoothSerial::kMaxBuffer);
}

TEST_F(VELBluetoothSerialTest, GattUtilitiesActOnlyOnWhatThePeripheralHas) {
  const std::string c = call("VELBluetoothSerial", "connect", {first->identifierString()});
  run(8s);  // a 6 s scan first: the list is empty
  ASSERT_EQ(page.to(c).size(), 1u);
  // The GATT helpers are called directly on the BLE object the plugin uses, as they are not bridge
  // actions in this test.
  BLE* ble = plugin()->bleShield();
  const auto p = ble->activePeripheral();
  ASSERT_TRUE(p);
  namespace uart = platform::ble::uart;
  // Stands in for a missing service in one case and a missing characteristic in the other, hence
  // the same FFF0 in both expected log texts.
  const platform::ble::Uuid missing = platform::ble::Uuid::from16(0xFFF0);

  // Drops any write recorded while connecting, so that entry 0 below is the one made here.
  first->clearWrites();
  ble->writeValueCharacteristicUUIDPData(uart::kService, uart::kWriteCharacteristic, p, {0x01, 0x02});
  run(100ms);
  ASSERT_EQ(first->writes().size(), 1u);
  EXPECT_EQ(first->writes()[0].value, (std::vector<std::uint8_t>{0x01, 0x02}));

  // A missing service or characteristic is named in the log and nothing is sent.
  struct Case {
    const char* name;
    platform::ble::Uuid service, characteristic;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"missing service", missing, uart::kWriteCharacteristic, "could not find service with UUID FFF0"},
      {"missing characteristic", uart::kService, missing, "could not find characteristic with UUID FFF0"},
  };
  for (const auto& k : cases) {
    platform::CapturingLogSink logs(platform::LogLevel::Info);
    first->clearWrites();
    // Write, read and notify are all tried with the same bad pair. The log must name both the
    // missing UUID and the peripheral.
    ble->writeValueCharacteristicUUIDPData(k.service, k.characteristic, p, {0x03});
    ble->readValueCharacteristicUUIDP(k.service, k.characteristic, p);
    ble->notificationCharacteristicUUIDPOn(k.service, k.characteristic, p, true);
    run(100ms);
    EXPECT_TRUE(first->writes().empty()) << k.name;
    EXPECT_TRUE(logs.contains(k.logged)) << k.name;
    EXPECT_TRUE(logs.contains(p->identifierString())) << k.name;
  }
  // Has no expectation of its own: the call with a null peripheral only has to return.
  ble->writeValueCharacteristicUUIDPData(uart::kService, uart::kWriteCharacteristic, nullptr, {0x04});

  EXPECT_EQ(BLE::CBUUIDToInt(platform::ble::Uuid::from16(0x180A)), 0x180A);
  EXPECT_EQ(BLE::IntToCBUUID(0x2A29).toString(), "2A29");
  // These comparisons return 1 for equal and 0 for different, the reverse of the strcmp
  // convention.
  EXPECT_EQ(BLE::compareCBUUIDToIntUUID2(platform::ble::Uuid::from16(0x180A), 0x180A), 1);
  EXPECT_EQ(BLE::compareCBUUIDUUID2(uart::kService, uart::kWriteCharacteristic), 0);
  EXPECT_TRUE(BLE::UUIDSAreEqualUUID2(p->identifier(), first->identifier()));
  EXPECT_EQ(BLE::swap(0x1234), 0x3412u);
  // Bytes are swapped within each 16-bit half, not across the whole value: 0x1122 becomes 0x2211
  // and 0x3344 becomes 0x4433. A full reversal would give 0x44332211.
  EXPECT_EQ(BLE::swap(0x11223344), 0x22114433u);
}

TEST_F(VELBluetoothSerialTest, AdvertisementValuesOfPeripheralsGoneFromTheListAreDropped) {
  answerOf("list");
  BLE* ble = plugin()->bleShield();
  ASSERT_EQ(ble->peripherals().size(), 2u);
  // A copy, because the next scan replaces the list and this peripheral is still needed to query
  // its stored values.
  const auto gone = ble->peripherals()[1];
  EXPECT_EQ(ble->extension(gone).btsAdvertisementRSSI, -71);
  radio->removePeripheral(second);
  const auto [a, delay] = answerOf("list");
  EXPECT_EQ(a.result.message()->size(), 1u);
  // The value is optional, so a dropped entry reads as absent and not as an RSSI of 0.
  EXPECT_FALSE(ble->extension(gone).btsAdvertisementRSSI.has_value())
      << "advertisers that come and go never grow what BLE keeps";
  EXPECT_EQ((*a.result.message())[0]["rssi"], -48);
}

// Works on BLE and a recording delegate alone, without radio or bridge. Twenty-byte values are
// collected and delivered together at 80 bytes; a shorter value delivers what is held at once.
TEST(PluginsBLESerialData, ShortValuesFlushAndTwentyByteValuesCollect) {
  struct Sink : BLEDelegate {
    std::vector<std::vector<std::uint8_t>> got;
    void bleDidReceiveDataLength(const std::uint8_t* data, int length) override {
      // Copies the bytes, so the test does not depend on the pointer staying valid after the
      // callback.
      got.emplace_back(data, data + length);
    }
  } sink;
  BLE ble;
  ble.setDelegate(&sink);
  ble.receiveSerialValue({});  // flushes whatever an earlier user left
  sink.got.clear();
  const std::vector<std::uint8_t> twenty(20, 0x41);
  // 3 × 20 = 60 bytes, one value short of the 80 that trigger delivery.
  for (int k = 0; k < 3; ++k) ble.receiveSerialValue(twenty);
  EXPECT_TRUE(sink.got.empty()) << "60 bytes wait for more";
  ble.receiveSerialValue(twenty);
  ASSERT_EQ(sink.got.size(), 1u);
  EXPECT_EQ(sink.got[0].size(), 80u);
  ble.receiveSerialValue(twenty);
  ble.receiveSerialValue({});  // a shorter value, even an empty one, delivers at once
  // The 20 bytes held since the last delivery come out alone: the empty value triggers delivery
  // but adds no bytes.
  ASSERT_EQ(sink.got.size(), 2u);
  EXPECT_EQ(sink.got[1], twenty);
  ble.receiveSerialValue(std::vector<std::uint8_t>(21, 0x42));  // other lengths are dropped
  EXPECT_EQ(sink.got.size(), 2u);
}

}  // namespace

#include "plugins/zq_bluetooth_cache.h"

namespace {

// An entry is identified by address and name together, so the same address under a second name is
// a new entry.
TEST(PluginsZQBluetoothCache, AddsEachAddressAndNameOnce) {
  ZQBluetoothCache cache;  // a fresh one: the shared instance keeps what earlier tests added
  const std::size_t before = 0;
  cache.addReaderWidthAddressAndName("AA:01", "R1");
  cache.addReaderWidthAddressAndName("AA:01", "R1");
  cache.addReaderWidthAddressAndName("AA:01", "R2");
  cache.addReaderWidthAddressAndName("", "");
  cache.addReaderWidthAddressAndName("", "");
  const auto readers = cache.readers();
  // Five calls leave three entries: AA:01 with R1, AA:01 with R2, and one with both strings empty,
  // which is stored like any other pair.
  ASSERT_EQ(readers.size(), before + 3);
  EXPECT_EQ(readers[before]["uuid"], "AA:01");
  EXPECT_EQ(readers[before]["id"], "AA:01");
  // The addresses "0" to "999" are all different, so none is skipped as a duplicate and only the
  // limit can hold the count down.
  for (int k = 0; k < 1000; ++k) cache.addReaderWidthAddressAndName(std::to_string(k), "x");
  EXPECT_LE(cache.readers().size(), ZQBluetoothCache::kMaxReaders);
}

}  // namespace
