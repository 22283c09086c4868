// The photo request's report from its background thread: the card text goes
// out on the main thread first, the bitmap later from another thread while
// the main thread keeps changing the adapter's delegate, and an adapter
// destroyed while a request is in flight is never called.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "SYDIDCardReader/bluetooth_dc_adapter.h"
#include "SYDIDCardReader/dc_card_message.h"
#include "SYDIDCardReader/photo_client.h"
#include "platform/clock.h"
#include "platform/run_loop.h"
#include "platform/settings.h"
#include "records/id2txt.h"
#include "sim/dc/dc_reader_core.h"
#include "sim/radio/sim_radio.h"
#include "sim/serialgatt/card_reply.h"
#include "sim/servers/photo_service.h"

namespace {

using namespace std::chrono_literals;

class Reads : public DevDelegate {
 public:
  void didReadIdCardResult(bool ok, const ReadResult& result) override {
    if (std::holds_alternative<std::vector<std::uint8_t>>(result)) {
      bitmapSize = std::get<std::vector<std::uint8_t>>(result).size();
      bitmapOffMain = std::this_thread::get_id() != main;
      bitmaps.fetch_add(1);
    } else if (ok) {
      cards.fetch_add(1);
      cardBeforeBitmap = bitmaps.load() == 0;
    }
  }
  std::thread::id main = std::this_thread::get_id();
  std::atomic<int> cards{0}, bitmaps{0};
  std::atomic<std::size_t> bitmapSize{0};
  std::atomic<bool> bitmapOffMain{false}, cardBeforeBitmap{false};
};

std::vector<std::uint8_t> cardMessage() {
  return dccard::buildCardMessage(0x00, records::buildId2Txt(sim::serialgatt::defaultCard()),
                                  sim::dc::defaultPortraitRecord());
}

class DcPhotoThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::settings().reset();
    platform::RunLoop::main().cancelAll();
    MySocket::sharedInstance().resetForTesting();
    ASSERT_TRUE(photos.start());
    platform::settings().set(photo::kUrlSetting, photos.url());
    radio = std::make_shared<sim::radio::SimRadio>();
    manager = std::make_unique<DCLinkManager>(radio);
    adapter = std::make_unique<BlueToothDCAdapter>(*manager, protocol);
    adapter->setDevDelegate(&reads);
  }
  void TearDown() override {
    adapter.reset();
    manager.reset();
    photos.stop();
    MySocket::sharedInstance().resetForTesting();
    platform::RunLoop::main().cancelAll();
    platform::settings().reset();
  }

  // Real time: the photo request runs on a pool thread against a server on
  // threads of its own, and nothing here waits for a time-out.
  sim::servers::PhotoService photos;
  std::shared_ptr<sim::radio::SimRadio> radio;
  DCProtocol protocol{"0123456789012345678901234567890123456789"};
  std::unique_ptr<DCLinkManager> manager;
  std::unique_ptr<BlueToothDCAdapter> adapter;
  Reads reads;
};

TEST_F(DcPhotoThreadTest, BitmapFollowsTheCardFromAnotherThread) {
  adapter->decodeIDCardInfo(cardMessage());
  EXPECT_EQ(reads.cards.load(), 1);
  EXPECT_TRUE(reads.cardBeforeBitmap.load());
  Reads other;
  for (int i = 0; i < 300 && reads.bitmaps.load() == 0; ++i) {
    // The main thread changes the delegate while the photo thread reads it.
    adapter->setDevDelegate(&other);
    adapter->setDevDelegate(&reads);
    platform::RunLoop::main().runFor(100ms);
  }
  EXPECT_EQ(reads.bitmaps.load(), 1);
  EXPECT_EQ(reads.bitmapSize.load(), 38862u);
  EXPECT_TRUE(reads.bitmapOffMain.load());
  EXPECT_EQ(photos.bitmapsServed(), 1);
  for (const auto& v : photos.violations()) ADD_FAILURE() << v;
  for (const auto& v : photos.server().violations()) ADD_FAILURE() << v;
  EXPECT_EQ(photos.server().requests().size(), 1u);
}

TEST_F(DcPhotoThreadTest, DestroyedAdapterIsNeverCalled) {
  adapter->decodeIDCardInfo(cardMessage());
  EXPECT_EQ(reads.cards.load(), 1);
  // Gone before the service answers: the bitmap that follows reaches nobody.
  adapter.reset();
  for (int i = 0; i < 300 && photos.bitmapsServed() == 0; ++i) platform::RunLoop::main().runFor(10ms);
  platform::RunLoop::main().runFor(500ms);
  EXPECT_EQ(photos.bitmapsServed(), 1);
  EXPECT_EQ(reads.bitmaps.load(), 0);
}

}  // namespace
