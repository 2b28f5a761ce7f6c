#pragma once
// What the program asks of the system for its own work: the priority of the packing
// workers, memory given back, and the system kept from sleeping while a transfer runs.
#include <cstdint>

namespace qm::platform {

// Lets the calling thread give way a little to the window's thread: when that thread
// wakes to let window messages run, it should not wait behind a compressor's time
// slice. Only a little: on a machine kept busy by another program, workers far below
// it would take ten times as long. Linux: nice 5 for this thread. Windows, whose
// priorities are strict, keeps the normal priority; its waking threads get a boost.
void LowerThisThreadsPriority();

// Has blocks of 128 KiB and more go straight back to the system when freed. glibc would
// otherwise raise its threshold for them and keep tens of MiB on its heaps that stay
// with the process; Windows' heap gives such blocks back by itself.
void ReturnLargeBlocksAtOnce();

// Gives freed memory back to the system where the C library keeps it (glibc), rather
// than leaving it with the process until it ends.
void ReturnFreeMemory();

// Keeps the system from falling asleep (the display may still turn off) until the
// matching release: holds nest, and the last release lets go. Windows keeps the
// request with the thread that made it, so hold and release on one thread (the
// window's). Linux: counted only, as asking the desktop to hold off sleep takes its
// D-Bus services, which the program does not use.
void HoldSystemAwake();
void ReleaseSystemAwake();
// Holds not yet released.
int SystemAwakeHolds();

} // namespace qm::platform
