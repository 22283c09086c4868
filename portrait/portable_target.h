// The portable target of the vectorised stages, built on every architecture
// and taken by processors without any of the vector targets: Highway's
// EMU128, or SCALAR where Highway takes that instead (it does with GCC before
// 12.3, whose EMU128 code it holds to be miscompiled). SCALAR lacks the
// shuffles the stages use; both take the stages' plain steps.
#pragma once

#include <hwy/detect_targets.h>

// True in the part of a stage compiled for the portable target (tested with
// #if inside the per-target code).
#define PORTRAIT_PORTABLE_TARGET (HWY_TARGET == HWY_EMU128 || HWY_TARGET == HWY_SCALAR)

// The namespace of the portable target's functions, for the forms that the
// tests choose by name.
#if HWY_BASELINE_SCALAR == HWY_SCALAR
#define PORTRAIT_PORTABLE_NAMESPACE N_SCALAR
#else
#define PORTRAIT_PORTABLE_NAMESPACE N_EMU128
#endif
