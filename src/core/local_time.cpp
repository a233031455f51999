#include "core/local_time.h"

#include <chrono>
#include <cstdio>
#include <ctime>

QString local_time_text() {
    // Converting to local time and formatting costs more than the rest of a log call; callers that log
    // in bursts mostly ask within the same second, so the previous text is reused per thread.
    thread_local std::time_t cached_second = -1;
    thread_local QString cached_text;
    const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    if (seconds != cached_second) {
        std::tm parts{};
#ifdef _WIN32
        localtime_s(&parts, &seconds);
#else
        localtime_r(&seconds, &parts);
#endif
        char buffer[96];  // room for any int in every field, so the format can never truncate
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", parts.tm_year + 1900,
                      parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
        cached_text = QString::fromLatin1(buffer);
        cached_second = seconds;
    }
    return cached_text;
}
