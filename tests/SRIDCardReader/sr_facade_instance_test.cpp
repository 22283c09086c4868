// The process-wide facade of the factories. It lives until the process ends,
// its threads outliving the test's driven clock; this binary ending at all
// shows that none of them waits on that clock or holds the exit up.
#include <gtest/gtest.h>

#include "SRIDCardReader/sr_id_card_reader.h"
#include "SRIDCardReader/servers/sr_login_settings.h"
#include "platform/clock.h"
#include "platform/settings.h"
#include "tests/SRIDCardReader/servers/sr_session_support.h"

namespace sr {
namespace {

constexpr const char* kKey = "9F17B4E2C80A6D35F1E94B7C02A8D6F3";

// Each factory's first call makes the facade every later call gives; a
// facade replaced by another factory's first call stays usable.
TEST(SrFacadeInstance, TheFirstCallOfEachFactoryMakesTheSharedFacade) {
  test::TempDataDir data;
  platform::ManualClock clock;
  platform::ScopedClock scoped(clock);
  auto& s = platform::settings();
  srLoginSettings();
  s.set(login::kInstanceAccount, "vornel_other");

  const auto first =
      SRIDCardReader::instanceWithManagerIPPortAccountPasswordKey("", 6100, "zudizarerur", "kod47Pzr-ex", kKey);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->myReader().managerAccount(), "zudizarerur");
  EXPECT_EQ(SRIDCardReader::instanceWithManagerIPPortAccountPasswordKey("127.0.0.1", 1, "other", "x", kKey),
            first);

  const auto second = SRIDCardReader::instanceWithManagerAccountPasswordKey("second", "y", kKey);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->myReader().managerAccount(), "second");
  EXPECT_EQ(SRIDCardReader::instanceWithManagerIPPortAccountPasswordKey("", 0, "third", "z", kKey), second);
  EXPECT_EQ(SRIDCardReader::instanceWithManagerAccountPasswordKey("third", "z", kKey), second);

  // instance(): no manager and the login of the settings.
  const auto third = SRIDCardReader::instance();
  ASSERT_NE(third, nullptr);
  EXPECT_NE(third, second);
  EXPECT_EQ(third->myReader().managerAccount(), "vornel_other");
  EXPECT_FALSE(third->myReader().managerIP().value_or("").size());
  EXPECT_EQ(SRIDCardReader::instance(), third);
  EXPECT_EQ(SRIDCardReader::instanceWithManagerAccountPasswordKey("a", "b", kKey), third);

  // The replaced facades still answer.
  EXPECT_EQ(first->readerStateValue(), 0);
  EXPECT_EQ(second->readerStateValue(), 0);
}

}  // namespace
}  // namespace sr
