#pragma once

#include <QString>
#include <QtGlobal>

// Shared by the backend's source files only.
namespace tg::mtproto::backend_detail {

inline QString log_source() {
    return QStringLiteral("mtproto");
}

// TESSALINE_MTPROTO_TRACE=1 prints every step of the protocol on stderr (for diagnosing a peer).
inline bool tracing() {
    static const bool on = qEnvironmentVariableIntValue("TESSALINE_MTPROTO_TRACE") == 1;
    return on;
}

}  // namespace tg::mtproto::backend_detail

#define MT_TRACE(...) \
    do { \
        if (::tg::mtproto::backend_detail::tracing()) \
            qInfo(__VA_ARGS__); \
    } while (false)
