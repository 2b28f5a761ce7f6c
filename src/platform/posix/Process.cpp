#include "../Process.h"

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>

namespace qm::platform {

namespace {
std::atomic<int> gAwakeHolds{0};
} // namespace

void LowerThisThreadsPriority() {
#if defined(__linux__)
    setpriority(PRIO_PROCESS, id_t(gettid()), 5); // on Linux the nice value belongs to the thread
#endif
}

void ReturnLargeBlocksAtOnce() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

void ReturnFreeMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

void HoldSystemAwake() {
    ++gAwakeHolds;
}

void ReleaseSystemAwake() {
    if (gAwakeHolds > 0)
        --gAwakeHolds;
}

int SystemAwakeHolds() {
    return gAwakeHolds;
}

} // namespace qm::platform
