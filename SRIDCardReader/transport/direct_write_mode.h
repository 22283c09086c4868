// The process-wide direct-write mode of the SR transport. The reader command
// protocol sets it before each reader connection (readers whose Bluetooth
// name begins with "KT") and clears it for the others; while it is set, every
// block is written whole as one acknowledged write, without the write buffer
// or credits, and readiness is reported during discovery.
#pragma once

namespace sr {

// Atomic: set on a connecting thread, read on the writing thread and on the
// Bluetooth callback queue.
bool isDirectWriteMode();
void setDirectWriteMode(bool on);

}  // namespace sr
