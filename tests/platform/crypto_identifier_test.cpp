// The OpenSSL helpers and the persistent per-device identifier.
#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "platform/device_identifier.h"
#include "platform/paths.h"
#include "test_dirs.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(PlatformCrypto, DesMd5AndRandom) {
  const Bytes key{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFF};  // the 9th byte is not used
  const Bytes plain{'N', 'o', 'w', ' ', 'i', 's', ' ', 't'};
  auto c = platform::crypto::desEcb(key, plain, true);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (Bytes{0x3F, 0xA4, 0x0E, 0x8A, 0x98, 0x4D, 0x48, 0x15}));
  // The result is an optional, so this comparison also fails if decryption returns nothing.
  EXPECT_EQ(platform::crypto::desEcb(key, *c, false), plain);
  // A key shorter than 8 bytes is refused, while the longer one above is accepted.
  EXPECT_FALSE(platform::crypto::desEcb(Bytes(7, 1), plain, true));
  // No padding is added here: 9 bytes are not whole 8-byte blocks, so the call fails.
  EXPECT_FALSE(platform::crypto::desEcb(key, Bytes(9, 1), true));
  // Empty input is a success with no bytes, which differs from the empty optional of a failure.
  EXPECT_EQ(platform::crypto::desEcb(key, {}, true), Bytes{});
  const Bytes abc{'a', 'b', 'c'};
  auto d = platform::crypto::md5(abc);
  EXPECT_EQ(d[0], 0x90);
  EXPECT_EQ(d[15], 0x72);
  Bytes r1(16), r2(16);
  ASSERT_TRUE(platform::crypto::randomBytes(r1));
  ASSERT_TRUE(platform::crypto::randomBytes(r2));
  EXPECT_NE(r1, r2);
}

// desCrypt runs OpenSSL's single DES where the legacy provider loads; every
// mode, direction and padding must give the bytes of the two-key EDE form.
TEST(PlatformCrypto, SingleDesMatchesTheEdeForm) {
  EXPECT_TRUE(platform::crypto::singleDesAvailable());  // installed with libssl3
  Bytes key(8), data(38 * 1024 + 5);
  for (int round = 0; round < 4; ++round) {
    ASSERT_TRUE(platform::crypto::randomBytes(key));
    ASSERT_TRUE(platform::crypto::randomBytes(data));
    // The buffer holds 38917 bytes. Taking 5 off leaves 38912, which is 4864 whole blocks, so both
    // whole and broken lengths are tried, small and large.
    for (const std::size_t size : {std::size_t{0}, std::size_t{8}, std::size_t{13}, data.size() - 5, data.size()}) {
      const std::span<const std::uint8_t> in(data.data(), size);
      for (const bool ecb : {true, false}) {
        for (const bool padding : {false, true}) {
          SCOPED_TRACE(testing::Message() << "size " << size << " ecb " << ecb << " padding " << padding);
          const auto fast = platform::crypto::desCrypt(key, in, true, ecb, padding);
          const auto plain = platform::crypto::desCryptEde(key, in, true, ecb, padding);
          EXPECT_EQ(fast, plain);
          // An empty result has already been matched with the EDE form, and there is nothing to
          // decrypt.
          if (!fast) continue;
          EXPECT_EQ(platform::crypto::desCrypt(key, *fast, false, ecb, padding),
                    platform::crypto::desCryptEde(key, *fast, false, ecb, padding));
          // Agreement alone could hide an error common to both forms, so the round trip must also
          // give back the input with its padding removed.
          EXPECT_EQ(platform::crypto::desCrypt(key, *fast, false, ecb, padding), Bytes(in.begin(), in.end()));
        }
      }
    }
  }
}

TEST(PlatformDeviceIdentifier, MadeOnceAndKept) {
  platform_test::TempDataDir dir;
  // Forgets the identifier held in memory, so the next call has to go to the data directory.
  platform::resetDeviceIdentifierForTesting();
  const std::string id = platform::deviceIdentifier();
  ASSERT_EQ(id.size(), 40u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  platform::resetDeviceIdentifierForTesting();
  EXPECT_EQ(platform::deviceIdentifier(), id);  // read back from the data directory
  // A damaged file is replaced.
  ASSERT_TRUE(platform::writeFileAtomically(dir.path() / "device-identifier", std::string_view("xyz")));
  platform::resetDeviceIdentifierForTesting();
  const std::string fresh = platform::deviceIdentifier();
  EXPECT_EQ(fresh.size(), 40u);
  EXPECT_NE(fresh, id);
  // Leaves no identifier from this temporary directory in memory for later tests.
  platform::resetDeviceIdentifierForTesting();
}

}  // namespace
