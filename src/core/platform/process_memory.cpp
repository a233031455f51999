#include "core/platform/process_memory.h"

#ifdef Q_OS_WIN
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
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

qint64 resident_bytes() {
#ifdef Q_OS_WIN
    PROCESS_MEMORY_COUNTERS counters{};
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters)))
        return 0;
    return qint64(counters.WorkingSetSize);
#else
    // Linux: the second field of statm, in pages.
    std::FILE *statm = std::fopen("/proc/self/statm", "r");
    if (!statm)
        return 0;
    long long total = 0;
    long long resident = 0;
    const int read = std::fscanf(statm, "%lld %lld", &total, &resident);
    std::fclose(statm);
    if (read != 2)
        return 0;
    return qint64(resident) * qint64(sysconf(_SC_PAGESIZE));
#endif
}
