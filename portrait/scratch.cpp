#include "portrait/scratch.h"

#include <new>

#include "portrait/test_hooks.h"

namespace portrait {

namespace {

// Per thread: allocations still to succeed before one fails (-1: none fails),
// and the number of allocations made while a failure was set.
thread_local int succeed_before_failure = -1;
thread_local int allocations_seen = 0;

}  // namespace

void CheckScratchAllocation() {
  if (succeed_before_failure < 0) return;
  ++allocations_seen;
  if (succeed_before_failure-- == 0) throw std::bad_alloc();
}

ScopedScratchFailure::ScopedScratchFailure(int succeed_first) {
  succeed_before_failure = succeed_first;
  allocations_seen = 0;
}

ScopedScratchFailure::~ScopedScratchFailure() { succeed_before_failure = -1; }

int ScopedScratchFailure::allocations() const { return allocations_seen; }

}  // namespace portrait
