/*
 * Asks the operating system for the peak resident size and brings it to bytes, as the unit differs
 * by platform: 2048 reported on Linux becomes 2097152.
 */
#include "core/platform/process_memory.h"

#ifdef Q_OS_WIN
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

qint64 peak_resident_bytes() {
#ifdef Q_OS_WIN
    PROCESS_MEMORY_COUNTERS counters{};
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters)))
        return 0;
    return qint64(counters.PeakWorkingSetSize);
#else
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        return 0;
#ifdef Q_OS_MACOS
    return qint64(usage.ru_maxrss);  // bytes there
#else
    return qint64(usage.ru_maxrss) * 1024;  // kilobytes on Linux
#endif
#endif
}
