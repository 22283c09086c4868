// The decoder's working buffers are allocated through AllocateScratch, which
// a test can make fail (ScopedScratchFailure in portrait/test_hooks.h) to
// check that an allocation failure becomes a refusal.
#pragma once

#include <cstddef>
#include <memory>

namespace portrait {

// Throws std::bad_alloc when a test has asked this thread's next allocation
// to fail; otherwise does nothing. The hook stays in the shipped decoder
// because it costs nothing that shows: one thread-local load and compare per
// working buffer (a few per decode, each followed by the allocation itself).
void CheckScratchAllocation();

// n values of T, not initialised.
template <typename T>
std::unique_ptr<T[]> AllocateScratch(std::size_t n) {
  CheckScratchAllocation();
  return std::make_unique_for_overwrite<T[]>(n);
}

}  // namespace portrait
