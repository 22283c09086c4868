// Contract tests of the External Accessory layer against the simulated radio.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

#include "ble_test_support.h"
#include "platform/bluetooth/accessory.h"
#include "platform/notification_center.h"
#include "platform/settings.h"

namespace bttest {
namespace {

using namespace platform::ea;
using ::testing::ElementsAre;

// The protocol the sessions ask for. It is also the built-in default that the settings test at the
// end expects.
constexpr const char* kProtocol = "com.ruv.dcreader";

// The defaults leave plenty of output space and an accessory that takes bytes by itself, for tests
// that are not about back pressure. The wanted protocol is second in the list, so a session opens
// only if the entries after the first are looked at too.
sim::radio::AccessoryConfig dcAccessory(std::size_t outputSpace = 4096, bool autoTake = true) {
  sim::radio::AccessoryConfig c;
  c.name = "RUV-U53-EA";
  c.manufacturer = "RUV";
  c.modelNumber = "RUV-U53";
  c.serialNumber = "RUV53EA00001";
  c.protocolStrings = {"com.other.thing", kProtocol};
  c.outputSpace = outputSpace;
  c.autoTake = autoTake;
  return c;
}

// Records stream events as "in open", "out space", ... and reads everything
// that is available on HasBytesAvailable, as the DC link does.
class StreamRecorder : public StreamDelegate {
 public:
  // Tells the input stream from the output stream and must be set before events arrive: while it
  // is null every event is recorded as "out" and nothing is read.
  Session* session = nullptr;
  std::vector<std::string> events;
  std::vector<std::uint8_t> input;
  // Broken delivery rules are collected here instead of failing at once, so a test has to check
  // that the list is empty.
  std::vector<std::string> violations;
  // Called last, after the event has been recorded and the input read, so it sees the recorder up
  // to date.
  std::function<void(Stream&, StreamEvent)> hook;
  std::size_t readChunk = 0;  // 0: read all that is available; else one read of this size

  void streamHandleEvent(Stream& stream, StreamEvent event) override {
    // Events must come from the run loop and never from within the call that caused them. The
    // tests wrap calls in api() so that a delivery inside one is caught here.
    if (apiDepth() > 0) violations.push_back("delivered inside an API call");
    if (!platform::isMainThread()) violations.push_back("delivered off the main run loop");
    bool in = session && &stream == &session->inputStream();
    std::string name;
    switch (event) {
      case StreamEvent::OpenCompleted: name = "open"; break;
      case StreamEvent::HasBytesAvailable: name = "bytes"; break;
      case StreamEvent::HasSpaceAvailable: name = "space"; break;
      case StreamEvent::ErrorOccurred: name = "error"; break;
      case StreamEvent::EndEncountered: name = "end"; break;
      default: name = "?"; break;
    }
    events.push_back((in ? "in " : "out ") + name);
    if (in && event == StreamEvent::HasBytesAvailable) {
      std::uint8_t buf[1024];
      long n;
      if (readChunk) {
        // One read only, which may leave bytes behind on purpose, to see whether the stream
        // reports them again. The buffer caps it at 1024 bytes.
        n = session->inputStream().read(buf, std::min(readChunk, sizeof buf));
        if (n > 0) input.insert(input.end(), buf, buf + n);
      } else {
        while ((n = session->inputStream().read(buf, sizeof buf)) > 0) input.insert(input.end(), buf, buf + n);
      }
    }
    if (hook) hook(stream, event);
  }
  std::size_t count(const std::string& e) const { return std::count(events.begin(), events.end(), e); }
};

// Connects the shared accessory manager to the simulated radio for the length of one test. The
// manager outlives the tests, so TearDown takes the backend out again.
class BluetoothAccessory : public RadioTest {
 protected:
  void SetUp() override {
    RadioTest::SetUp();
    manager().useBackend(radio);
  }
  void TearDown() override {
    RadioTest::TearDown();
    manager().useBackend(nullptr);
  }
  static AccessoryManager& manager() { return AccessoryManager::sharedAccessoryManager(); }

  AccessoryPtr connected(const std::string& name) {
    // Gives the first accessory with that name or null, so the tests use it both to fetch one and
    // to check that it is listed.
    for (auto& a : manager().connectedAccessories())
      if (a->name() == name) return a;
    return nullptr;
  }

  // Opens a session on the main run loop with both streams reporting to rec.
  std::shared_ptr<Session> open(const AccessoryPtr& acc, StreamRecorder& rec) {
    // Creating and opening both run inside api(), so an event delivered during either shows up as
    // a violation. A refused session gives null, which callers check before they use it.
    auto s = api([&] { return Session::create(acc, kProtocol); });
    if (!s) return nullptr;
    rec.session = s.get();
    api([&] {
      // The casts give both list entries the same pointer type, so that one loop can set up the
      // two streams. The delegate and the run loop are in place before open(), so the open events
      // have somewhere to go.
      for (Stream* st : {static_cast<Stream*>(&s->inputStream()), static_cast<Stream*>(&s->outputStream())}) {
        st->setDelegate(&rec);
        st->scheduleInRunLoop(platform::RunLoop::main());
        st->open();
      }
    });
    return s;
  }
};

TEST_F(BluetoothAccessory, ConnectAndDisconnectNotificationsCarryTheAccessory) {
  std::vector<std::string> seen;
  AccessoryPtr fromNote;
  auto& nc = platform::NotificationCenter::defaultCenter();
  // The observers capture local variables by reference while the notification center is shared, so
  // both are removed at the end of the test.
  auto on = nc.addObserver(kAccessoryDidConnectNotification, [&](const platform::Notification& n) {
    fromNote = std::any_cast<AccessoryPtr>(n.object);
    seen.push_back("connect " + fromNote->name());
  });
  auto off = nc.addObserver(kAccessoryDidDisconnectNotification, [&](const platform::Notification& n) {
    seen.push_back("disconnect " + std::any_cast<AccessoryPtr>(n.object)->name());
  });

  // Not registered: the list changes, no notification.
  auto quiet = radio->attachAccessory(dcAccessory());
  run(1ms);
  EXPECT_TRUE(seen.empty());
  // Being listed does not depend on registration; only the notifications do.
  ASSERT_TRUE(connected("RUV-U53-EA"));
  radio->detachAccessory(quiet);
  run(1ms);
  EXPECT_FALSE(connected("RUV-U53-EA"));

  manager().registerForLocalNotifications();
  auto acc = radio->attachAccessory(dcAccessory());
  // Checked before the run loop turns: the notification has to be queued, not posted from within
  // attachAccessory().
  EXPECT_TRUE(seen.empty()) << "posted inside attach";
  run(1ms);
  ASSERT_THAT(seen, ElementsAre("connect RUV-U53-EA"));
  EXPECT_EQ(fromNote->serialNumber(), "RUV53EA00001");
  EXPECT_EQ(fromNote->modelNumber(), "RUV-U53");
  EXPECT_EQ(fromNote->connectionID(), acc->connectionID());
  EXPECT_THAT(fromNote->protocolStrings(), ElementsAre("com.other.thing", kProtocol));
  // A pointer comparison: the notification carries the same object that the manager lists, not a
  // copy.
  EXPECT_EQ(connected("RUV-U53-EA"), fromNote);

  radio->detachAccessory(acc);
  run(1ms);
  EXPECT_THAT(seen, ElementsAre("connect RUV-U53-EA", "disconnect RUV-U53-EA"));
  // The object the application still holds remains usable after the detach and reports that it is
  // disconnected.
  EXPECT_FALSE(fromNote->isConnected());
  EXPECT_TRUE(manager().connectedAccessories().empty());

  // Reattached: a new connection id, the same serial number.
  AccessoryPtr before = fromNote;
  radio->attachAccessory(acc);
  run(1ms);
  // Attaching again makes a new object. The old one is not revived, so code that keeps it has to
  // fetch the accessory anew.
  ASSERT_NE(fromNote, before);
  EXPECT_NE(fromNote->connectionID(), before->connectionID());
  EXPECT_EQ(fromNote->serialNumber(), before->serialNumber());
  EXPECT_FALSE(before->isConnected());
  // Registration belongs to the shared manager and would otherwise carry over into later tests,
  // including the quiet part above.
  manager().unregisterForLocalNotifications();
  nc.removeObserver(on);
  nc.removeObserver(off);
}

TEST_F(BluetoothAccessory, SessionsAreRefusedWhenTheyCannotOpen) {
  auto acc = radio->attachAccessory(dcAccessory());
  run(1ms);
  auto a = connected("RUV-U53-EA");
  ASSERT_TRUE(a);
  // The accessory does not list this protocol, so no session is made.
  EXPECT_EQ(Session::create(a, "com.not.spoken"), nullptr);
  EXPECT_EQ(Session::create(nullptr, kProtocol), nullptr);
  // Applies to one attempt only: the next create() is refused and the one after it succeeds.
  acc->refuseNextSession();
  EXPECT_EQ(Session::create(a, kProtocol), nullptr);
  auto first = Session::create(a, kProtocol);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->protocolString(), kProtocol);
  EXPECT_EQ(Session::create(a, kProtocol), nullptr) << "one session per accessory";
  // Dropping the last reference closes the session. The run loop gets a turn before the accessory
  // is asked, so the closing can reach it.
  first.reset();
  run(1ms);
  EXPECT_FALSE(acc->hasSession());
  // This session is a temporary that is gone at the end of the statement, so it does not hold the
  // accessory during the detach below.
  EXPECT_NE(Session::create(a, kProtocol), nullptr) << "a closed session frees the accessory";
  radio->detachAccessory(acc);
  run(1ms);
  // The handle is still held and not null, so this refusal comes from the lost connection and not
  // from a missing argument.
  EXPECT_EQ(Session::create(a, kProtocol), nullptr) << "a disconnected accessory";
}

TEST_F(BluetoothAccessory, StreamsReportOpenAndSpaceOnTheRunLoopOnly) {
  radio->attachAccessory(dcAccessory());
  run(1ms);
  StreamRecorder rec;
  auto s = Session::create(connected("RUV-U53-EA"), kProtocol);
  ASSERT_TRUE(s);
  rec.session = s.get();
  s->inputStream().setDelegate(&rec);
  s->outputStream().setDelegate(&rec);
  // Opened before being scheduled, the reverse of the open() helper, to show that the open events
  // are held back until there is a run loop to deliver them on.
  api([&] {
    s->inputStream().open();
    s->outputStream().open();
  });
  run(10ms);
  EXPECT_TRUE(rec.events.empty()) << "a stream not scheduled reports nothing";
  api([&] {
    s->inputStream().scheduleInRunLoop(platform::RunLoop::main());
    s->outputStream().scheduleInRunLoop(platform::RunLoop::main());
  });
  // Scheduling does not deliver the waiting events on the spot either; they come with the next
  // turn of the loop.
  EXPECT_TRUE(rec.events.empty());
  run(1ms);
  // Output space follows the open event of its stream. There is no "in bytes", because the
  // accessory has sent nothing.
  EXPECT_THAT(rec.events, ElementsAre("in open", "out open", "out space"));
  EXPECT_EQ(s->inputStream().streamStatus(), StreamStatus::Open);
  EXPECT_TRUE(s->outputStream().hasSpaceAvailable());
  EXPECT_FALSE(s->inputStream().hasBytesAvailable());
  EXPECT_TRUE(rec.violations.empty());
}

TEST_F(BluetoothAccessory, OutputBackPressureWritesOnlyWhatFits) {
  auto acc = radio->attachAccessory(dcAccessory(/*outputSpace=*/64, /*autoTake=*/false));
  run(1ms);
  StreamRecorder rec;
  auto s = open(connected("RUV-U53-EA"), rec);
  ASSERT_TRUE(s);
  run(1ms);

  // A 300-byte block goes out in as many pieces as the stream accepts, the
  // rest on each HasSpaceAvailable (the DC link's pending-bytes loop).
  std::vector<std::uint8_t> block(300);
  // The values count up and wrap after 255, so the block ends with 0 to 43. A lost or swapped
  // piece would show in the final comparison.
  std::iota(block.begin(), block.end(), 0);
  std::size_t sent = 0;
  // Called once directly and then from each space event; sent carries the position between the
  // calls. The break on 0 keeps a stream that accepts nothing from looping forever.
  auto pump = [&] {
    while (sent < block.size() && s->outputStream().hasSpaceAvailable()) {
      long n = s->outputStream().write(block.data() + sent, block.size() - sent);
      ASSERT_GE(n, 0);
      if (n == 0) break;
      sent += static_cast<std::size_t>(n);
    }
  };
  // Installed after the opening events have been delivered, so the first bytes are written by the
  // direct call below and not by the hook.
  rec.hook = [&](Stream& st, StreamEvent ev) {
    if (&st == &s->outputStream() && ev == StreamEvent::HasSpaceAvailable) pump();
  };
  api(pump);
  // The stream holds 64 bytes and nobody takes them, so the first round stops there with 236 bytes
  // still to go.
  EXPECT_EQ(sent, 64u);
  EXPECT_FALSE(s->outputStream().hasSpaceAvailable());
  std::size_t spaceEvents = rec.count("out space");
  run(1s);
  EXPECT_EQ(rec.count("out space"), spaceEvents) << "no space event while the accessory takes nothing";

  // Each take frees up to 40 bytes and the following turn of the loop lets the hook refill them:
  // sent goes from 64 to 104, 144 and so on up to 300. Eight takes empty the stream, seven of 40
  // and one of 20, and the ninth returns 0. The limit of 50 stops a run that makes no end.
  int rounds = 0;
  while (acc->take(40) > 0 && rounds++ < 50) run(1ms);
  EXPECT_EQ(sent, 300u);
  EXPECT_EQ(acc->received(), block);
  EXPECT_TRUE(rec.violations.empty());
}

TEST_F(BluetoothAccessory, InputIsBoundedAndArrivesInOrder) {
  auto cfg = dcAccessory();
  // The 3000 bytes sent below are almost three times this capacity, so they cannot all be waiting
  // in the stream at once.
  cfg.inputCapacity = 1024;
  auto acc = radio->attachAccessory(cfg);
  run(1ms);
  StreamRecorder rec;
  auto s = open(connected("RUV-U53-EA"), rec);
  run(1ms);
  std::vector<std::uint8_t> data(3000);
  // Steps of 7 modulo 256 run through all 256 byte values before repeating, so pieces out of order
  // would be noticed.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(acc->send(data));
  run(10ms);
  EXPECT_EQ(rec.input, data);

  // A reader that takes less than is there gets another HasBytesAvailable.
  rec.input.clear();
  rec.events.clear();
  rec.readChunk = 500;
  ASSERT_TRUE(acc->send(data));
  run(10ms);
  EXPECT_EQ(rec.input, data);
  // 3000 bytes in reads of 500 make six events, one for each read.
  EXPECT_EQ(rec.count("in bytes"), 6u);
  rec.readChunk = 0;

  // The accessory answers what it takes.
  acc->setBytesHandler([](sim::radio::VirtualAccessory& a, const std::vector<std::uint8_t>& b) {
    // The reply is the command reversed, so 1, 2, 3 coming back as 3, 2, 1 shows that it was made
    // from the bytes received and is not an echo.
    std::vector<std::uint8_t> reply(b.rbegin(), b.rend());
    a.send(reply);
  });
  rec.input.clear();
  std::uint8_t cmd[] = {1, 2, 3};
  EXPECT_EQ(api([&] { return s->outputStream().write(cmd, 3); }), 3);
  run(10ms);
  EXPECT_EQ(rec.input, (std::vector<std::uint8_t>{3, 2, 1}));
}

TEST_F(BluetoothAccessory, StreamErrorAndEndAreReportedOnceAndStopTheStreams) {
  auto acc = radio->attachAccessory(dcAccessory());
  run(1ms);
  StreamRecorder rec;
  auto s = open(connected("RUV-U53-EA"), rec);
  run(1ms);
  rec.events.clear();
  acc->failStreams(platform::ble::Error{kStreamErrorDomain, -5, "broken"});
  // The second failure comes before the first is delivered. The first one stays: each stream
  // reports a single error, and the code remains -5.
  acc->failStreams(platform::ble::Error{kStreamErrorDomain, -6, "again"});
  run(1ms);
  EXPECT_THAT(rec.events, ElementsAre("in error", "out error"));
  ASSERT_TRUE(s->inputStream().streamError());
  EXPECT_EQ(s->inputStream().streamError()->code, -5);
  EXPECT_EQ(s->outputStream().streamStatus(), StreamStatus::Error);
  std::uint8_t b[4] = {};
  // After an error both directions return -1, which differs from the 0 of a stream that merely has
  // nothing to give or no room.
  EXPECT_EQ(s->inputStream().read(b, 4), -1);
  EXPECT_EQ(s->outputStream().write(b, 4), -1);

  // End of stream: the bytes sent before it are still read.
  s.reset();
  run(1ms);
  StreamRecorder rec2;
  auto s2 = open(connected("RUV-U53-EA"), rec2);
  ASSERT_TRUE(s2);
  run(1ms);
  // Bytes and end are queued together, without a turn of the loop between them, so the test can
  // see which the reader gets first.
  acc->send({9, 8, 7});
  acc->endSession();
  run(1ms);
  EXPECT_EQ(rec2.input, (std::vector<std::uint8_t>{9, 8, 7}));
  EXPECT_EQ(rec2.count("in end"), 1u);
  EXPECT_EQ(rec2.count("out end"), 1u);
  EXPECT_EQ(rec2.events.back(), "in end") << "end follows the bytes still unread";
  // The end of the session stops writing as well, although only the input had bytes outstanding.
  EXPECT_EQ(s2->outputStream().write(b, 4), -1);
}

TEST_F(BluetoothAccessory, ClosedStreamsAndDestroyedSessionsOrDelegatesHearNothing) {
  auto acc = radio->attachAccessory(dcAccessory());
  run(1ms);
  auto rec = std::make_unique<StreamRecorder>();
  auto s = open(connected("RUV-U53-EA"), *rec);
  run(1ms);
  acc->send({1});
  rec.reset();  // the bytes event is queued for it
  run(1ms);     // under ASan a call into the freed delegate would fail here

  // A second recorder on the same session shows that a replaced delegate hears nothing either once
  // its stream is closed.
  StreamRecorder rec2;
  rec2.session = s.get();
  s->inputStream().setDelegate(&rec2);
  s->outputStream().setDelegate(&rec2);
  s->inputStream().close();
  acc->send({2});
  run(1ms);
  EXPECT_TRUE(rec2.events.empty());
  // A closed stream returns -1 even for a read of zero bytes, so the null buffer is never needed.
  EXPECT_EQ(s->inputStream().read(nullptr, 0), -1);

  // Sent just before the session goes, so that its destruction meets work that is still pending.
  acc->send({3});
  s.reset();  // destroyed with events queued
  run(1ms);
  EXPECT_TRUE(rec2.events.empty());
  // Destroying the session also releases the accessory's side of it.
  EXPECT_FALSE(acc->hasSession());
}

// Needs no radio, only the settings. An unset value gives the built-in protocol, while an empty
// array is a deliberate choice of none. A value that is not an array also gives none, and entries
// that are not texts are skipped, so [1, "ok"] gives just "ok".
TEST(BluetoothAccessoryProtocols, TheDcProtocolIsASettingWithAnEmbeddedDefault) {
  auto& s = platform::settings();
  struct Case {
    nlohmann::json value;  // null: unset
    std::vector<std::string> expected;
  } cases[] = {
      {nullptr, {"com.ruv.dcreader"}},
      {nlohmann::json::array({"a.b", "com.x.reader"}), {"a.b", "com.x.reader"}},
      {nlohmann::json::array(), {}},
      {"not-an-array", {}},
      {nlohmann::json::array({1, "ok"}), {"ok"}},
  };
  for (const auto& c : cases) {
    // The settings are shared by the whole process: each case starts from an empty state, and the
    // reset after the loop leaves none of these values to other tests.
    s.reset();
    if (!c.value.is_null()) s.set(kSupportedProtocolsSetting, c.value);
    EXPECT_EQ(supportedExternalAccessoryProtocols(), c.expected) << c.value.dump();
  }
  s.reset();
}

}  // namespace
}  // namespace bttest

namespace bttest {
namespace {

// The application's session may outlive the radio that opened it (the
// accessory manager switched to another backend): writing to it or dropping
// it never touches the freed radio.
TEST_F(BluetoothAccessory, ASessionOutlivingItsRadioIsSafeToUseAndDrop) {
  auto acc = radio->attachAccessory(dcAccessory());
  run(1ms);
  StreamRecorder rec;
  auto s = open(connected("RUV-U53-EA"), rec);
  ASSERT_TRUE(s);
  run(1ms);
  rec.events.clear();
  // The manager lets go of the radio first, then the test drops its own references to the radio
  // and the accessory, leaving the session as the part still in use.
  manager().useBackend(nullptr);
  radio.reset();
  acc.reset();
  std::uint8_t bytes[3] = {1, 2, 3};
  // The stream still accepts the bytes and returns their full count, although there is no radio
  // left to carry them.
  EXPECT_EQ(s->outputStream().write(bytes, 3), 3);  // under ASan a use of the freed radio fails here
  run(1ms);
  // Dropping the session is the second half of the check, since closing would normally tell the
  // radio's side.
  s.reset();
  run(1ms);
  EXPECT_TRUE(rec.violations.empty());
}

}  // namespace
}  // namespace bttest
