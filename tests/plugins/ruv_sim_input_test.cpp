// The checks of the page's SIM arguments for RUV readers.
#include <gtest/gtest.h>

#include "plugins/ruv_sim_input.h"

namespace {

using nlohmann::json;

// Text passes through unchanged and integers become their decimal digits, while fractions,
// booleans, null, arrays and a null pointer all give no value.
TEST(RuvSimInput, ArgumentText) {
  // The library keeps signed and unsigned integers as separate kinds, so the cast makes u the
  // unsigned one and both kinds are covered.
  const json s = "460001234567890", i = 13800000000LL, u = json(std::uint64_t{460001234567890}),
             f = 1.5, b = true, n = nullptr, a = json::array({1});
  EXPECT_EQ(ruv::simArgumentText(&s), "460001234567890");
  EXPECT_EQ(ruv::simArgumentText(&i), "13800000000");
  EXPECT_EQ(ruv::simArgumentText(&u), "460001234567890");
  for (const json* v : {&f, &b, &n, &a}) EXPECT_FALSE(ruv::simArgumentText(v).has_value()) << *v;
  EXPECT_FALSE(ruv::simArgumentText(nullptr).has_value());
}

TEST(RuvSimInput, ImsiAndSmsCentre) {
  struct Case { const char* text; bool imsi, sms; };
  const Case cases[] = {
      {"460001234567890", true, false}, {"13800000000", false, true},
      {"46000123456789", false, false}, {"4600012345678901", false, false},
      {"46000123456789a", false, false}, {"1380000000 ", false, false},
      {"+8613800000000", false, false}, {"", false, false},
      {"４６０００１２３４５６７８９０", false, false},  // full-width digits are no ASCII digits
  };
  // Each row goes through both predicates, so 15 digits must pass as an IMSI and fail as an SMS
  // centre, and 11 digits the reverse.
  for (const auto& c : cases) {
    EXPECT_EQ(ruv::isImsi(c.text), c.imsi) << c.text;
    EXPECT_EQ(ruv::isSmsCentre(c.text), c.sms) << c.text;
  }
}

}  // namespace
