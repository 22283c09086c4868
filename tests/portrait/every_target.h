// Tests of the vectorised stages that run once per target the stages are
// built for and the processor runs (EMU128, the portable form, among them):
// a value-parameterised suite whose parameter is the target.
//
//   class MySuite : public portrait_test::EveryTarget {};
//   TEST_P(MySuite, Something) { ... }
//   PORTRAIT_EVERY_TARGET(MySuite);
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <hwy/targets.h>

#include "portrait/dispatch.h"

namespace portrait_test {

class EveryTarget : public ::testing::TestWithParam<std::int64_t> {
 protected:
  void SetUp() override { hwy::SetSupportedTargetsForTest(GetParam()); }
  void TearDown() override { hwy::SetSupportedTargetsForTest(0); }
};

inline std::string TargetTestName(const ::testing::TestParamInfo<std::int64_t>& info) {
  return portrait::DispatchTargetName(info.param);
}

}  // namespace portrait_test

#define PORTRAIT_EVERY_TARGET(suite)                                                   \
  INSTANTIATE_TEST_SUITE_P(Targets, suite, ::testing::ValuesIn(portrait::DispatchTargets()), \
                           portrait_test::TargetTestName)
