/*
 * Checks how Bluetooth UUIDs are read from text and bytes, printed, compared and hashed. A table
 * drives the accepted widths of 2, 4 and 16 bytes and the malformed texts. The next test ties a
 * short UUID to its 128-bit expansion, and the last one pins the UART constants by their printed
 * form.
 */
#include <gtest/gtest.h>

#include "platform/bluetooth/uuid.h"

namespace {

using platform::ble::Bytes;
using platform::ble::Uuid;

struct ParseCase {
  const char* text;
  bool valid;
  const char* shown;  // toString()
  std::size_t width;
};

TEST(BluetoothUuid, ParsesTheThreeFormsAndRejectsTheRest) {
  const ParseCase cases[] = {
      {"180A", true, "180A", 2},
      {"180a", true, "180A", 2},
      {"0000180A", true, "0000180A", 4},
      {"49535343-fe7d-4ae5-8fa9-9fafd205e455", true, "49535343-FE7D-4AE5-8FA9-9FAFD205E455", 16},
      {"", false, "", 0},
      {"180", false, "", 0},
      {"18G0", false, "", 0},
      {"18-0", false, "", 0},
      {"49535343FE7D-4AE5-8FA9-9FAFD205E455-", false, "", 0},
      {"49535343-FE7D-4AE5-8FA9-9FAFD205E45Z", false, "", 0},
      {"49535343-FE7D-4AE5-8FA9-9FAFD205E4555", false, "", 0},
  };
  for (const auto& c : cases) {
    auto u = Uuid::fromString(c.text);
    ASSERT_EQ(u.has_value(), c.valid) << c.text;
    // Rejected rows leave the optional empty, so it must not be dereferenced below; their shown
    // and width go unread.
    if (!c.valid) continue;
    EXPECT_EQ(u->toString(), c.shown) << c.text;
    EXPECT_EQ(u->width(), c.width) << c.text;
    EXPECT_EQ(u->data().size(), c.width) << c.text;
  }
}

TEST(BluetoothUuid, ShortFormEqualsItsBaseExpansion) {
  auto shortForm = Uuid::parse("180A");
  auto longForm = Uuid::parse("0000180A-0000-1000-8000-00805F9B34FB");
  EXPECT_EQ(shortForm, longForm);
  EXPECT_EQ(std::hash<Uuid>{}(shortForm), std::hash<Uuid>{}(longForm));
  EXPECT_EQ(shortForm.toLongString(), "0000180A-0000-1000-8000-00805F9B34FB");
  // The short form still holds its own two bytes, high byte first, although it equals the 16-byte
  // form, so equality cannot rest on data() alone.
  EXPECT_EQ(shortForm.data(), (Bytes{0x18, 0x0A}));
  EXPECT_EQ(Uuid::from16(0x2A29), Uuid::parse("2A29"));
  EXPECT_NE(Uuid::parse("180A"), Uuid::parse("180B"));
  auto fromBytes = Uuid::fromBytes(longForm.data().data(), 16);
  ASSERT_TRUE(fromBytes);
  EXPECT_EQ(*fromBytes, shortForm);
  std::uint8_t three[3] = {1, 2, 3};
  // Three bytes match none of the widths.
  EXPECT_FALSE(Uuid::fromBytes(three, 3));
}

TEST(BluetoothUuid, TransparentUartConstantsAreTheReaderService) {
  EXPECT_EQ(platform::ble::uart::kService.toString(), "49535343-FE7D-4AE5-8FA9-9FAFD205E455");
  EXPECT_EQ(platform::ble::uart::kNotifyCharacteristic.toString(), "49535343-1E4D-4BD9-BA61-23C647249616");
  EXPECT_EQ(platform::ble::uart::kWriteCharacteristic.toString(), "49535343-8841-43F4-A8D4-ECBE34729BB3");
}

}  // namespace
