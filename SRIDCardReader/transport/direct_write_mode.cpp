/*
 * Holds one process-wide flag in an atomic, written with release and read with acquire, so threads
 * share it.
 */
#include "SRIDCardReader/transport/direct_write_mode.h"

#include <atomic>

namespace sr {

namespace {
std::atomic<bool> gDirectWriteMode{false};
}  // namespace

bool isDirectWriteMode() { return gDirectWriteMode.load(std::memory_order_acquire); }
void setDirectWriteMode(bool on) { gDirectWriteMode.store(on, std::memory_order_release); }

}  // namespace sr
