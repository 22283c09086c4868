#include "portrait/dispatch.h"

#include <algorithm>

#include <hwy/highway.h>
#include <hwy/targets.h>

namespace portrait {

std::vector<std::int64_t> DispatchTargets() {
  // HWY_TARGETS here is the set the stages are compiled for (the library is
  // built with HWY_COMPILE_ALL_ATTAINABLE); lower bits are better targets.
  std::vector<std::int64_t> targets = hwy::SupportedAndGeneratedTargets();
  std::sort(targets.begin(), targets.end());
  return targets;
}

std::string DispatchTargetName(std::int64_t target) { return hwy::TargetName(target); }

}  // namespace portrait
