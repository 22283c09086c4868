// The SAM session against the simulated manager and SAM servers on loopback,
// with a reader that answers the card dialogue, on a driven clock.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "SRIDCardReader/codec/hex_util.h"
#include "SRIDCardReader/codec/logging.h"
#include "SRIDCardReader/servers/sam_card_record.h"
#include "SRIDCardReader/servers/server_list_file.h"
#include "SRIDCardReader/sockets/socket_settings.h"
#include "platform/log.h"
#include "platform/run_loop.h"
#include "sim/servers/sr_sim_servers.h"
#include "sr_session_support.h"
#include "tests/SRIDCardReader/codec/test_bytes.h"

namespace sr {
namespace {

using sim::servers::SimSrServerConfig;
using sim::servers::SimSrServerSet;
using sim::servers::SrServerFault;

// Used by both the server's login table and login(), so the two sides can't drift apart.
constexpr const char* kPassword = "kod47Pzr-ex";
constexpr const char* kKeyHex = "9F17B4E2C80A6D35F1E94B7C02A8D6F3";

// Three accounts for three paths: the usual one with a key, one whose login answer comes sealed in
// an envelope, and one without a key. The passwords and keys must match those that login() hands
// to the client.
SimSrServerConfig serverConfig() {
  SimSrServerConfig c;
  c.logins = {{"zudizarerur", kPassword, kKeyHex, false},
              {"vornel_china", "qe3%_Wpz", "A04B7C91E3D5F26B8C17E0A94D3B52C6", true},
              {"keyless", "plain", "", false}};
  c.envelopeSealKey = "4f27c0e93a5d81b6e2f4097ac35d18b9";
  c.readerKey = "5A17C3E98B2D40F61E9C7B3A05D2E8F4";
  return c;
}

// Gives each test real loopback servers, a scripted card reader and a delegate that records what
// the session reports. Calls into the session run on a separate thread through onReadThread, while
// the test waits on the driven clock.
class SamSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::RunLoop::main().cancelAll();
    clock_.setMainThreadGrace(std::chrono::milliseconds(150));  // loopback servers are woken by the kernel
  }
  void TearDown() override { platform::RunLoop::main().cancelAll(); }

  // The account picks the password and the key; a name other than the two below gets "plain" and
  // no key. The manager's address is filled in only on request, and with an empty server address
  // that decides whether a read ends with -10 or looks for a server.
  MemorySamSessionState::Login login(const std::string& account = "zudizarerur",
                                     bool withManager = false) {
    MemorySamSessionState::Login l;
    if (withManager) {
      l.managerIP = servers_.manager().host();
      l.managerPort = servers_.manager().port();
    }
    l.account = account;
    if (account == "zudizarerur") {
      l.password = kPassword;
      l.key = loginKeyFromBytes(*HexUtil::hexStringToByte(kKeyHex));
    } else if (account == "vornel_china") {
      l.password = "qe3%_Wpz";
      l.key = loginKeyFromBytes(*HexUtil::hexStringToByte("A04B7C91E3D5F26B8C17E0A94D3B52C6"));
    } else {
      l.password = "plain";
    }
    return l;
  }

  // Runs fn on a platform thread and waits for it on the driven clock.
  template <class Fn>
  auto onReadThread(Fn fn) {
    // The thread uses these locals by reference, so the function must not return before it has
    // been joined.
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    // Needs a result type that can be default-constructed and assigned, which rules out a fn
    // returning void.
    decltype(fn()) result{};
    // Counted before the thread starts and taken back only once the thread is tracked itself, so
    // there is no moment at which the driven clock sees no activity while a thread is about to
    // run.
    platform::activity::add(1);
    std::thread t([&] {
      platform::activity::TrackThread tracked;
      platform::activity::take(1);
      // Runs without the lock, which is needed only to hand over the result. Held during fn, it
      // would keep the waiting side from checking done.
      auto r = fn();
      std::lock_guard<std::mutex> lk(mu);
      result = r;
      done = true;
      cv.notify_all();
    });
    {
      std::unique_lock<std::mutex> lk(mu);
      // The hour is time on the driven clock, not real waiting. The predicate also covers a thread
      // that finishes before the wait begins, when its notification would find nobody waiting.
      platform::clock().waitFor(cv, lk, std::chrono::hours(1), [&] { return done; });
    }
    // Comes after the inner scope has released mu. The thread locks mu to store its result, so
    // joining with it held could block for ever.
    t.join();
    return result;
  }

  // Every read uses the same sequence id, which the tests can then look for in the login body that
  // the server received.
  int read(SamSession& session, const std::string& host, int port) {
    return onReadThread([&] { return session.readidPortRetrySn(host, port, 6001, "6F9619FF-8B86-D011-B42D-00C04FC964FF"); });
  }

  // The data directory and the clock come before the servers, the reader and the delegate, and so
  // outlive them. State and sessions are locals of the tests and are gone before any of these
  // members.
  test::TempDataDir data_;
  platform::ManualClock clock_;
  platform::ScopedClock scoped_{clock_};
  SimSrServerSet servers_{serverConfig()};
  test::DialogueReader reader_;
  test::RecordingDelegate delegate_;
};

// The plain good case: the login goes out with the reader's data, the relay runs to its end, and
// text, portrait and delay each arrive once.
TEST_F(SamSessionTest, ReadsTheCardWithTextDnAndPortrait) {
  MemorySamSessionState state(login());
  SamSession session({}, state, reader_, &delegate_);
  auto& sam = servers_.sam();
  EXPECT_EQ(read(session, sam.host(), sam.port()), 0);
  ASSERT_EQ(delegate_.infos.size(), 1u);
  const auto& text = delegate_.infos[0];
  // The text ends with the DN as 32 upper-case hex digits, that is 16 bytes.
  EXPECT_EQ(text.substr(text.size() - 32), upperHex(reader_.card.dn));
  EXPECT_NE(text.find("柯 文 澜"), std::string::npos);
  ASSERT_EQ(delegate_.photos.size(), 1u);
  EXPECT_EQ(delegate_.photos[0], reader_.card.portrait);
  EXPECT_EQ(delegate_.delays.size(), 1u);
  EXPECT_EQ(reader_.opens, 1);
  EXPECT_EQ(reader_.closes, 1);
  EXPECT_EQ(reader_.steps, 4);  // default: one A4 and three A5 rounds
  // front() is evaluated only when the check fails, and then the list has an entry; gtest skips
  // the streamed message on success.
  EXPECT_TRUE(sam.violations().empty()) << sam.violations().front();
  const auto body = sam.lastLoginBody();
  EXPECT_EQ(body["SEQUENCE"], "6F9619FF-8B86-D011-B42D-00C04FC964FF");
  EXPECT_EQ(body["READER_SN"], "4123456789");
  // The session keeps in its state the very signature that it sent.
  EXPECT_EQ(state.signature(), body["SIGNATURE"]);
}

// One session goes through all the cases, so each read also shows that the failure before it left
// nothing behind. Failures at login keep their own codes; in the relay, -5 and -3 are told apart
// by the kind of fault.
TEST_F(SamSessionTest, EachServerFaultGivesItsCode) {
  struct Case {
    SrServerFault fault;
    int code;
  } cases[] = {
      {SrServerFault::LoginRefused, -20},      {SrServerFault::LoginMalformed, -11},
      {SrServerFault::LoginWrongCommand, -11}, {SrServerFault::BadSignature, 1003},
      {SrServerFault::RelayStatus, -5},        {SrServerFault::UnknownCommand, -5},
      {SrServerFault::CloseMidFrame, -3},      {SrServerFault::CloseMidRelay, -3},
      {SrServerFault::Silence, -3},            {SrServerFault::Garbled, -5},
      {SrServerFault::LengthBelowTwo, -5},     {SrServerFault::LengthBeyondBytes, -3},
      {SrServerFault::LengthOver5000, -3},     {SrServerFault::DamagedF2, -5},
  };
  MemorySamSessionState state(login());
  SamSession session({}, state, reader_, &delegate_);
  auto& sam = servers_.sam();
  for (const auto& c : cases) {
    sam.setFault(c.fault);
    // The reader's counters run on over all cases, so each case compares the difference.
    const int opensBefore = reader_.opens, closesBefore = reader_.closes;
    EXPECT_EQ(read(session, sam.host(), sam.port()), c.code) << sim::servers::srServerFaultName(c.fault);
    EXPECT_EQ(reader_.opens, opensBefore + 1);
    // The card stays open after a failed login; the relay closes it.
    const bool loginFailed = c.code == -20 || c.code == -11 || c.code == 1003;
    EXPECT_EQ(reader_.closes, closesBefore + (loginFailed ? 0 : 1))
        << sim::servers::srServerFaultName(c.fault);
  }
  EXPECT_TRUE(delegate_.infos.empty());
  // A delay is reported once for each read, failed ones included.
  EXPECT_EQ(delegate_.delays.size(), std::size(cases));
}

TEST_F(SamSessionTest, RefusedConnectionIsMinusNineAndLeavesTheCardOpen) {
  auto config = serverConfig();
  config.fault = SrServerFault::Refuse;
  // A second server set with its own configuration; the fixture's servers keep running normally
  // and aren't contacted here.
  SimSrServerSet refusing(config);
  MemorySamSessionState state(login());
  SamSession session({}, state, reader_, &delegate_);
  EXPECT_EQ(read(session, "127.0.0.1", refusing.sam().port()), -9);
  EXPECT_EQ(reader_.closes, 0);
  EXPECT_EQ(delegate_.delays.size(), 1u);
}

// An exception inside the relay ends the attempt with -99; its connection is
// closed all the same, so the server (one connection at a time) is free for
// the next read at once.
TEST_F(SamSessionTest, AnExceptionInTheRelayIsMinusNinetyNineAndClosesTheConnection) {
  // Only readinfo throws. Card open, login and the A4 step still work, so the exception arises in
  // the middle of the relay, with the connection open.
  struct ThrowingReader : test::DialogueReader {
    int readinfo(std::span<const std::uint8_t>, Bytes&) override { throw std::runtime_error("reader gone"); }
  } throwing;
  MemorySamSessionState state(login());
  auto& sam = servers_.sam();
  SamSession failing({}, state, throwing, &delegate_);
  EXPECT_EQ(read(failing, sam.host(), sam.port()), -99);
  EXPECT_TRUE(delegate_.infos.empty());
  SamSession session({}, state, reader_, &delegate_);
  // Uses the same login state with a working reader. A connection left open by the failed read
  // would keep the server busy and make this one fail.
  EXPECT_EQ(read(session, sam.host(), sam.port()), 0);
  EXPECT_EQ(delegate_.infos.size(), 1u);
  EXPECT_EQ(sam.connections(), 2u);
}

TEST_F(SamSessionTest, TenExchangesAtMost) {
  MemorySamSessionState state(login());
  SamSession session({}, state, reader_, &delegate_);
  auto& sam = servers_.sam();
  // The first exchange carries the card-open answer and each reader step needs one more, so nine
  // steps end in exchange 10 and ten steps would need 11.
  sam.setRounds(9);  // the result comes in the tenth exchange
  EXPECT_EQ(read(session, sam.host(), sam.port()), 0);
  sam.setRounds(10);  // it would come in the eleventh
  EXPECT_EQ(read(session, sam.host(), sam.port()), -3);
  // Still the single result of the first read; the one that was cut off delivered nothing.
  EXPECT_EQ(delegate_.infos.size(), 1u);
}

TEST_F(SamSessionTest, NoCardAndFailingReaderSteps) {
  MemorySamSessionState state(login());
  SamSession session({}, state, reader_, &delegate_);
  auto& sam = servers_.sam();
  reader_.hasCard = false;
  // Without a card the read ends before any connection is made, but the reader is closed again.
  EXPECT_EQ(read(session, sam.host(), sam.port()), -4);
  EXPECT_EQ(reader_.closes, 1);
  EXPECT_EQ(sam.connections(), 0u);
  // The card must be back, or the next reads would end with -4 before they reach a step.
  reader_.hasCard = true;
  reader_.failSteps = true;
  EXPECT_EQ(read(session, sam.host(), sam.port()), -6);
  reader_.failSteps = false;
  reader_.oversizeSteps = true;  // a reader answer beyond the 3000-byte frame
  EXPECT_EQ(read(session, sam.host(), sam.port()), -6);
}

TEST_F(SamSessionTest, ADayLogOverFiveThousandBytesIsUploadedWhole) {
  Logging::Options lo;
  lo.directory = data_.path() / "logs";
  Logging log(lo);
  // 70000 bytes exceed not only the 5000 in the test's name but also what a 16-bit length can hold
  // (65535), so a cut or wrapped size would show in the server's count.
  const std::string day(70000, 'x');
  ASSERT_TRUE(platform::writeFileAtomically(lo.directory / "20261217.log", day));
  // The upload goes to the manager, so the login needs the manager's address.
  MemorySamSessionState state(login("zudizarerur", /*withManager=*/true));
  SamSession::Config config;
  config.log = &log;
  SamSession session(config, state, reader_, &delegate_);
  EXPECT_EQ(onReadThread([&] { return session.uploadLog("20261217"); }), 0);
  // Taken before the second upload, so that its last entry is the 70000-byte one.
  const auto got = servers_.manager().received();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "cmd=0x32 file=20261217 bytes=70000");
  EXPECT_EQ(onReadThread([&] { return session.uploadLog("20261218"); }), 0);  // no log: 0 bytes
}

// The result command decides which delegate list is filled: F3 goes to xmls and F4 to jsons, while
// infos stays empty.
TEST_F(SamSessionTest, TextAndJsonResults) {
  MemorySamSessionState state(login());
  SamSession session({}, state, reader_, &delegate_);
  auto& sam = servers_.sam();
  sam.setResult("F3");
  EXPECT_EQ(read(session, sam.host(), sam.port()), 0);
  ASSERT_EQ(delegate_.xmls.size(), 1u);
  EXPECT_NE(delegate_.xmls[0].find("<idNumber>990101199007150026</idNumber>"), std::string::npos);
  // Stays set for the F4 read as well, so of the three reads only the first one beeps. That is the
  // 1 counted at the end.
  reader_.probed = "X-SR";  // no beep for this reader
  EXPECT_EQ(read(session, sam.host(), sam.port()), 0);
  sam.setResult("F4");
  EXPECT_EQ(read(session, sam.host(), sam.port()), 0);
  ASSERT_EQ(delegate_.jsons.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(delegate_.jsons[0])["idNumber"], "990101199007150026");
  EXPECT_TRUE(delegate_.infos.empty());
  // The beep runs on a queue thread; let it finish before counting.
  platform::clock().sleepFor(std::chrono::milliseconds(10));
  // beeps is changed on another thread, so it is read under the reader's mutex.
  std::lock_guard<std::mutex> lk(reader_.mu);
  EXPECT_EQ(reader_.beeps, 1);
}

// With no key the session can't open the record and hands it on as it came, through respons
// instead of infos. The read still counts as a success.
TEST_F(SamSessionTest, WithoutLoginKeyTheRecordArrivesUnopened) {
  MemorySamSessionState state(login("keyless"));
  SamSession session({}, state, reader_, &delegate_);
  auto& sam = servers_.sam();
  EXPECT_EQ(read(session, sam.host(), sam.port()), 0);
  ASSERT_EQ(delegate_.respons.size(), 1u);
  // Parsing the raw record here shows that it arrived complete, down to the portrait.
  auto record = parseSamCardRecord(delegate_.respons[0]);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->portrait, reader_.card.portrait);
  EXPECT_TRUE(delegate_.infos.empty());
  // No key also means no signature: the field is sent, but empty.
  EXPECT_EQ(sam.lastLoginBody()["SIGNATURE"], "");
}

TEST_F(SamSessionTest, TheEnvelopeAccountsLoginAnswerIsReadUnopened) {
  // The login goes bare; the server seals its answer in an envelope, which
  // the envelope socket hands on unopened: a malformed login, -11.
  MemorySamSessionState state(login("vornel_china"));
  SamSession session({}, state, reader_, &delegate_);
  auto& sam = servers_.sam();
  EXPECT_EQ(read(session, sam.host(), sam.port()), -11);
  // The server found nothing wrong with the request, so the -11 comes from how the client reads
  // the answer. The single received command shows that no relay followed.
  EXPECT_TRUE(sam.violations().empty());
  EXPECT_EQ(sam.received().size(), 1u);
}

TEST_F(SamSessionTest, TelecomReaderFetchesItsKeyFirst) {
  reader_.telecom = true;
  MemorySamSessionState state(login());
  SamSession session({}, state, reader_, &delegate_);
  auto& sam = servers_.sam();
  EXPECT_EQ(read(session, sam.host(), sam.port()), 0);
  ASSERT_TRUE(reader_.keySet);
  // The key handed to the reader is the one in serverConfig(), so it made the whole way from the
  // server.
  EXPECT_EQ(upperHex(*reader_.keySet), "5A17C3E98B2D40F61E9C7B3A05D2E8F4");
  // The key request has to come before the login, because the telecom reader needs its key before
  // it can open the card.
  EXPECT_EQ(sam.received().front(), "cmd=0x0B factory=SR");
  EXPECT_EQ(delegate_.infos.size(), 1u);
}

TEST_F(SamSessionTest, DelayIsTheLastReadStepsRoundTrip) {
  MemorySamSessionState state(login());
  SamSession session({}, state, reader_, &delegate_);
  auto& sam = servers_.sam();
  sam.setSlowMs(150);
  EXPECT_EQ(read(session, sam.host(), sam.port()), 0);
  ASSERT_EQ(delegate_.delays.size(), 1u);
  // The delegate gets whole milliseconds, while the state keeps the delay as a double.
  EXPECT_EQ(delegate_.delays[0], 150);
  EXPECT_DOUBLE_EQ(state.authDelay(), 150.0);
  // The next login reports it.
  sam.setSlowMs(0);
  EXPECT_EQ(read(session, sam.host(), sam.port()), 0);
  // The login carries the delay of the read before it, so it still shows 150 although the server
  // now answers without a pause.
  EXPECT_EQ(sam.lastLoginBody()["NET_DELAY"], 150.0);
}

// A reader that takes a second over each step and then sets the SAM server's
// pause for the exchange that carries its answer: every exchange of a relay
// gets its own round-trip time. One step may be answered with a failure
// status, which the server refuses (status 2, then the relay ends with -5).
class PacedReader : public test::DialogueReader {
 public:
  // The server is held by reference and must outlive this reader. A failedStep of -1 never equals
  // the counter, so no answer is changed.
  PacedReader(sim::servers::SimSrServer& sam, std::vector<int> pausesMs, int failedStep)
      : sam_(sam), pausesMs_(std::move(pausesMs)), failedStep_(failedStep) {}
  // The base class fills the response first; paced() then delays it and may alter it before the
  // session sees it.
  int authid(std::span<const std::uint8_t> frame, Bytes& response) override {
    return paced(DialogueReader::authid(frame, response), response);
  }
  int readinfo(std::span<const std::uint8_t> frame, Bytes& response) override {
    return paced(DialogueReader::readinfo(frame, response), response);
  }

 private:
  int paced(int rc, Bytes& response) {
    // Were the reader's time counted in, a measured delay would be 1000 ms or more instead of the
    // small pauses expected here.
    platform::clock().sleepFor(std::chrono::seconds(1));  // the reader's time is no round trip's
    // Byte 5 follows the command byte in the answer frame and carries the status; answers too
    // short to have it are left alone.
    if (answered_ == failedStep_ && response.size() > 5) response[5] = 0x01;
    // Set before the session sends this answer, so entry k applies to the exchange that carries
    // answer k. Past the end of the list the last pause stays in force.
    if (answered_ < static_cast<int>(pausesMs_.size())) sam_.setSlowMs(pausesMs_[answered_]);
    // Counts A4 and A5 answers together: 0 is the A4 answer, 1 the first A5 answer.
    ++answered_;
    return rc;
  }
  sim::servers::SimSrServer& sam_;
  std::vector<int> pausesMs_;
  int failedStep_;
  int answered_ = 0;
};

TEST_F(SamSessionTest, DelayIsTheRoundTripOfTheExchangeAnsweringTheLastReadStep) {
  // Exchanges: the card-open answer (A4 back), the A4 answer (A5 back), A5
  // answers (A5 back), the last A5 answer (the record back). Only those that
  // carry an A5 answer are measured, the last one holds, and it is measured
  // even when the server refuses it. Before the read the delay is 77 ms.
  struct Case {
    const char* name;
    std::vector<int> pausesMs;  // of the exchanges after the A4 answer, A5 answer 1, ...
    int failedStep;             // -1: none; 0: the A4 answer; 1: the first A5 answer
    int result;
    // In the full read the A4 answer takes 20 ms and isn't measured; the A5 answers take 30, 40
    // and 150, and the last one holds. A refused A4 answer leaves the 77 untouched. A refused
    // first A5 answer was already measured at 30.
    double delayMs;
  } cases[] = {
      {"full read", {20, 30, 40, 150}, -1, 0, 150.0},
      {"A4 answer refused", {20}, 0, -5, 77.0},
      {"first A5 answer refused", {20, 30}, 1, -5, 30.0},
  };
  auto& sam = servers_.sam();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The delegate is shared by all cases, so it is emptied to let each one count its own single
    // report.
    delegate_.delays.clear();
    // No case expects 10, so a delay taken from the login or the first exchange would fail the
    // test.
    sam.setSlowMs(10);  // the login and the card-open answer
    PacedReader reader(sam, c.pausesMs, c.failedStep);
    MemorySamSessionState state(login());
    state.setAuthDelay(77.0);
    SamSession session({}, state, reader, &delegate_);
    EXPECT_EQ(read(session, sam.host(), sam.port()), c.result);
    EXPECT_DOUBLE_EQ(state.authDelay(), c.delayMs);
    ASSERT_EQ(delegate_.delays.size(), 1u);
    EXPECT_EQ(delegate_.delays[0], static_cast<std::int64_t>(c.delayMs));
  }
}

TEST_F(SamSessionTest, NoAddressNoManagerIsMinusTen) {
  MemorySamSessionState state(login());
  SamSession session({}, state, reader_, &delegate_);
  // An empty host leaves the session to find a server. The login has no manager and the
  // configuration no fallback, so the read stops before the reader is opened, though a delay is
  // still reported.
  EXPECT_EQ(read(session, "", 0), -10);
  EXPECT_EQ(delegate_.delays.size(), 1u);
  EXPECT_EQ(reader_.opens, 0);
}

TEST_F(SamSessionTest, WithAManagerTheDriversFallBackServerIsUsed) {
  MemorySamSessionState state(login("zudizarerur", /*withManager=*/true));
  SamSession::Config config;
  config.fallbackHost = servers_.sam().host();
  config.fallbackPort = servers_.sam().port();
  SamSession session(config, state, reader_, &delegate_);
  EXPECT_EQ(read(session, "", 0), 0);
  // The address that was used is kept in the state.
  EXPECT_EQ(state.samServiceIP(), "127.0.0.1");
}

TEST_F(SamSessionTest, FastestServerFileNamesTheServer) {
  MemorySamSessionState state(login("zudizarerur", /*withManager=*/true));
  SamSession session({}, state, reader_, &delegate_);
  // The file holds one "host:port" text in the documents directory.
  ASSERT_TRUE(platform::writeFileAtomically(platform::documentsDirectory() / "FastestServer",
                                            "127.0.0.1:" + std::to_string(servers_.sam().port())));
  EXPECT_EQ(read(session, "", 0), 0);
  ASSERT_TRUE(platform::writeFileAtomically(platform::documentsDirectory() / "FastestServer",
                                            std::string_view("127.0.0.1")));
  // Clears the address kept in the state, so the second read must depend on the file, which now
  // lacks its port; that ends with -99.
  state.setSamServiceIP("");
  EXPECT_EQ(read(session, "", 0), -99);
}

TEST_F(SamSessionTest, ServerListRefreshWritesTheFileAndTheStamp) {
  MemorySamSessionState state(login("zudizarerur", /*withManager=*/true));
  LocalTime now{2026, 12, 15, 9, 0, 0, 0};
  SamSession::Config config;
  // The session asks this function for the date and hour and it returns now by reference, so the
  // assignments below move its calendar without touching the driven clock.
  config.localTime = [&] { return now; };
  SamSession session(config, state, reader_, &delegate_);
  auto& manager = servers_.manager();
  EXPECT_EQ(onReadThread([&] { return session.getSamService(); }), 0);
  auto list = readServerListFile(serverListFilePath());
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, servers_.samList());
  // The stamp is the day times 100 plus the hour: the 15th at 9 o'clock gives 1509.
  EXPECT_EQ(platform::UserDefaults::standard().integerForKey("time"), 1509);
  EXPECT_EQ(manager.received().size(), 1u);
  // Two hours later, with a list on file: no fetch.
  now.hour = 11;
  EXPECT_EQ(onReadThread([&] { return session.getSamService(); }), 0);
  // The count stays at 1, which proves that the 0 above came without asking the manager.
  EXPECT_EQ(manager.received().size(), 1u);
  // Next day: fetched again; an empty list is -3.
  now.day = 16;
  manager.setFault(SrServerFault::ListEmpty);
  EXPECT_EQ(onReadThread([&] { return session.getSamService(); }), -3);
  // Each fault gets a new day, because on the same day the list on file would be used and the
  // fault never met.
  now.day = 17;
  manager.setFault(SrServerFault::ListRefused);
  EXPECT_EQ(onReadThread([&] { return session.getSamService(); }), -1);
  now.day = 18;
  manager.setFault(SrServerFault::ListMissing);
  EXPECT_EQ(onReadThread([&] { return session.getSamService(); }), -1);
  EXPECT_TRUE(manager.violations().empty());
}

TEST_F(SamSessionTest, UnreachableManagerGivesTheCachedListAndStillStamps) {
  auto config = serverConfig();
  config.fault = SrServerFault::Refuse;
  SimSrServerSet down(config);
  auto l = login();
  // Filled in by hand, since login() with a manager would name the fixture's running one.
  l.managerIP = "127.0.0.1";
  l.managerPort = down.manager().port();
  MemorySamSessionState state(l);
  SamSession session({}, state, reader_, &delegate_);
  // With no manager and no list on file there is nothing to give, hence -1.
  EXPECT_EQ(onReadThread([&] { return session.getSamService(); }), -1);
  const auto cached = nlohmann::json::parse(R"([{"IP":"10.9.9.9","PORT":"6000"}])");
  ASSERT_TRUE(writeServerListFile(serverListFilePath(), cached));
  // Cleared so that the last check proves a new stamp. The day is at least 1, so a written stamp
  // is never 0.
  platform::UserDefaults::standard().setInteger("time", 0);
  auto list = onReadThread([&] { return session.getServerList(); });
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, cached);
  // The same call that gave -1 now gives 0, because a list is on file although the manager is
  // still down.
  EXPECT_EQ(onReadThread([&] { return session.getSamService(); }), 0);
  EXPECT_NE(platform::UserDefaults::standard().integerForKey("time"), 0);
}

TEST_F(SamSessionTest, WrongPasswordIsRefusedAndNamedAsAViolation) {
  auto l = login();
  l.password = "wrong-pass";
  MemorySamSessionState state(l);
  SamSession session({}, state, reader_, &delegate_);
  auto& sam = servers_.sam();
  EXPECT_EQ(read(session, sam.host(), sam.port()), -20);
  ASSERT_FALSE(sam.violations().empty());
  // The refusal alone would look like the LoginRefused fault, which also gives -20; the violation
  // shows that the server really compared the password.
  EXPECT_NE(sam.violations()[0].find("ACCESS_PASSWORD"), std::string::npos);
}

TEST_F(SamSessionTest, DebugLogsOfAReadHoldNoSecret) {
  MemorySamSessionState state(login("zudizarerur", /*withManager=*/true));
  SamSession session({}, state, reader_, &delegate_);
  // Sealed before the log sink exists, so that this call by the test itself can't put anything
  // into the captured lines.
  const std::string sealed = *session.encryptStringEncoding(kPassword);
  platform::CapturingLogSink logs(platform::LogLevel::Debug);
  EXPECT_EQ(onReadThread([&] { return session.getServerList().has_value(); }), true);
  EXPECT_EQ(read(session, servers_.sam().host(), servers_.sam().port()), 0);
  // Gives the hex form of the first 8 characters, to find a text that was logged as a dump of its
  // bytes instead of as text.
  auto hexOfText = [](const std::string& t) {
    return test::toHex(Bytes(t.begin(), t.begin() + std::min<std::size_t>(t.size(), 8)));
  };
  // Looks for pieces as well as whole values: the middle of the sealed password and the start of
  // the key in both letter cases, so a shortened log entry is noticed too.
  const std::vector<std::string> secrets = {
      kPassword, sealed, sealed.substr(8, 16), kKeyHex, "9f17b4e2", "9F17B4E2", hexOfText(sealed)};
  // With no lines captured the loop below would pass without checking anything.
  ASSERT_FALSE(logs.lines().empty());
  for (const auto& line : logs.lines())
    for (const auto& s : secrets) EXPECT_EQ(line.find(s), std::string::npos) << s << " in " << line;
  // Shows that the socket writes were logged in this run, with their content replaced, and not
  // just left out.
  EXPECT_TRUE(logs.contains("write socket:<withheld>"));
}

}  // namespace
}  // namespace sr
