// A whole server-decoded read carried between the simulated reader (over each
// link) and the simulated decoding server, with the test playing the
// adapter's part: reader relay frames go to the server, its answers back to
// the reader, until the card message arrives.
#include "dc_link_support.h"
#include "portrait/portrait.h"
#include "records/id2txt.h"
#include "records/text.h"

namespace {

using namespace dclinktest;
using sim::dc::Fault;

// The adapter's relay, reduced to the chain of the lower layers.
class RelayDriver : public DCProtocolDelegate, public DCLinkDevDelegate, public SocketDelegate {
 public:
  RelayDriver(DCLinkManager& mgr, BlueToothDevPtr dev)
      : mgr_(mgr), dev_(std::move(dev)), proto_(std::string("00112233445566778899aabbccddeeff00112233")) {
    proto_.setDelegate(this);
    dev_->setDelegate(this);
    MySocket::sharedInstance().setSocketDelegate(this);
  }
  // The shared socket outlives each driver, so it must let go of this object here; otherwise a
  // later server answer would call into a destroyed delegate.
  ~RelayDriver() override { MySocket::sharedInstance().setSocketDelegate(nullptr); }

  // The counter must be 1 before the first frame leaves, since both the refusal check and
  // encodeToServer depend on it.
  void readIdCard() {
    dc::stepCounter = 1;
    dev_->sendData(proto_.encode2DirectionFunc({}, 5, 1));
  }

  std::optional<Bytes> card;        // the card message
  std::optional<std::string> failure;
  int toServer = 0, toReader = 0;

 private:
  void dcLinkDevDidDataRecv(BlueToothDev&, const LinkBytes& data) override { proto_.decode(data); }
  // A refusal counts only at step 1, as a non-zero byte 5, and then the server is never asked.
  // Otherwise the frame is wrapped and sent on.
  void dealReaderResultError(const Bytes& relay, const DCError*) override {
    if (dc::stepCounter == 1 && relay.size() > 5 && relay[5] != 0) {
      failure = "-4";
      return;
    }
    const Bytes req = proto_.encodeToServer(relay);
    ASSERT_FALSE(req.empty());
    mgr_.doSendToServer2(req);
    ++toServer;
    // The counter moves on only after encodeToServer has used the old value: the first request
    // goes out as step 1, and after the seventh send the counter stands at 8.
    ++dc::stepCounter;
  }
  void socketDidRecv(const Bytes& data) override {
    auto r = proto_.decodeFromServer(data);
    if (!r) {
      failure = "交互出错";
      return;
    }
    // Only after the seventh send is an answer taken as the card message: type bytes 4 4, then a
    // length with its low byte first. For a full card the length bytes 05 05 give 5 + 5 * 256 =
    // 1285, the 5 + 256 + 1024 bytes the test expects. The size check comes before the indexing to
    // keep it in range.
    if (static_cast<std::uint32_t>(dc::stepCounter.load()) > 7 && r->size() >= 5 && (*r)[1] == 4 && (*r)[2] == 4) {
      const std::size_t n = (*r)[3] | (*r)[4] << 8;
      if (5 + n <= r->size()) card = Bytes(r->begin() + 5, r->begin() + 5 + static_cast<long>(n));
      return;
    }
    // Other answers come out of decodeFromServer already framed for the reader, so they pass on
    // unchanged.
    dev_->sendData(*r);
    ++toReader;
  }

  DCLinkManager& mgr_;
  BlueToothDevPtr dev_;
  DCProtocol proto_;
};

class RelayExchange : public DcLinkFixture, public ::testing::WithParamInterface<unsigned> {};

TEST_P(RelayExchange, ReachesTheCardMessageOfTheCardTheReaderHolds) {
  addReaders();
  makeManager();
  auto dev = connected(GetParam());
  ASSERT_TRUE(runUntil([] { return MySocket::sharedInstance().state() == 0; }, 2s));
  RelayDriver relay(*mgr, dev);
  relay.readIdCard();
  ASSERT_TRUE(runUntil([&] { return relay.card || relay.failure; }, 10s));
  ASSERT_FALSE(relay.failure) << *relay.failure;
  // Seven requests bring seven answers, but the last is the card message and stays here, so the
  // reader gets six.
  EXPECT_EQ(relay.toServer, 7);
  EXPECT_EQ(relay.toReader, 6);
  EXPECT_TRUE(server.violations().empty()) << server.violations().front();
  EXPECT_EQ(server.cardsAnswered(), 1);
  const Bytes& m = *relay.card;
  ASSERT_EQ(m.size(), 5u + 256 + 1024);
  EXPECT_EQ(m[0], 0);  // decoded
  const Bytes presented = GetParam() == BlueToothDev::kTypeBLE ? ble->core().cardBytes() : accessory->core().cardBytes();
  EXPECT_EQ(Bytes(m.begin() + 5, m.end()), presented);
  auto text = records::parseId2Txt(Bytes(m.begin() + 5, m.begin() + 5 + 256));
  ASSERT_TRUE(text);
  EXPECT_EQ(sim::serialgatt::defaultCard().name, records::trimBlanks(text->name));
  EXPECT_EQ(Bytes(m.begin() + 5 + 256, m.end()), sim::dc::defaultPortraitRecord());
  // Every frame to the LE reader went as one write within its link's payload.
  for (const auto& w : ble->writes()) EXPECT_LE(w.value.size(), sim::dc::kDefaultMtu - 3);
}

TEST_P(RelayExchange, ReaderFaultsEndTheReadAsTheAdapterSeesThem) {
  struct Case {
    Fault fault;
    std::string failure;  // empty: no answer at all
    bool card;
  } cases[] = {
      {Fault::Refused, "-4", false},
      {Fault::NoCard, "", true},  // a card message whose status is not 0
      {Fault::Silence, "", false},
      {Fault::CorruptedFrame, "", false},
      {Fault::DropMidRelay, "", false},
  };
  // Each fault needs fresh fixture state, so the loop does the tear-down and set-up that gtest
  // does only once per test. The driver is local to the loop body and so is gone before the next
  // tear-down.
  for (const Case& c : cases) {
    SCOPED_TRACE(sim::dc::toText(c.fault));
    TearDown();
    SetUp();
    rec = LinkRecorder();
    addReaders(c.fault, c.fault);
    makeManager();
    auto dev = connected(GetParam());
    ASSERT_TRUE(runUntil([] { return MySocket::sharedInstance().state() == 0; }, 2s));
    RelayDriver relay(*mgr, dev);
    relay.readIdCard();
    // The result is left unchecked because Silence, CorruptedFrame and DropMidRelay are expected
    // to run out the 5 s with neither a card nor a failure.
    runUntil([&] { return relay.card || relay.failure; }, 5s);
    EXPECT_EQ(relay.failure.value_or(""), c.failure);
    EXPECT_EQ(relay.card.has_value(), c.card);
    if (c.card) EXPECT_NE((*relay.card)[0], 0);
    if (c.fault == Fault::Refused) EXPECT_EQ(server.requests().size(), 0u);  // nothing sent
    EXPECT_TRUE(server.violations().empty());
  }
}

TEST_P(RelayExchange, AServerFaultMidDialogueFailsTheExchange) {
  addReaders();
  makeManager();
  auto dev = connected(GetParam());
  ASSERT_TRUE(runUntil([] { return MySocket::sharedInstance().state() == 0; }, 2s));
  server.setFault(sim::servers::DcServerFault::ErrorStatus, 3);
  RelayDriver relay(*mgr, dev);
  relay.readIdCard();
  ASSERT_TRUE(runUntil([&] { return relay.card || relay.failure; }, 10s));
  EXPECT_EQ(relay.failure.value_or(""), "交互出错");
  // Each request after the first needs an answer passed to the reader, so four requests mean three
  // good answers and a fourth that decodeFromServer refused.
  EXPECT_EQ(relay.toServer, 4);
}

TEST(DcSimCard, TheShippedPortraitRecordDecodes) {
  Bytes bmp(portrait::kBmpSize);
  EXPECT_EQ(portrait::DecodePortrait(sim::dc::defaultPortraitRecord(), bmp), portrait::DecodeStatus::kOk);
}

INSTANTIATE_TEST_SUITE_P(Links, RelayExchange,
                         ::testing::Values(BlueToothDev::kTypeBLE, BlueToothDev::kTypeAccessory),
                         [](const auto& info) { return info.param == BlueToothDev::kTypeBLE ? "BLE" : "Accessory"; });

}  // namespace
