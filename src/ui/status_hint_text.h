#pragma once

#include "core/logger.h"

#include <QString>

#include <optional>

// What the main window's status hint shows for a log record, or nothing when the record stays in
// the log only. The hint shows operator texts alone: a record whose message does not begin with
// Chinese (an internal event such as "get_dialogs", a raw library error) is left out, and so is a
// background failure the operator did not ask for and a "perf" INFO timing. An INFO record shows
// its message without the details (names, ids, timings); a warning or error adds its details
// through simplify_error_text ("刷新在线状态失败：操作过快，请等待 30 秒"). At most
// STATUS_HINT_CHARS characters. Pure; any thread.
class StatusHintText {
public:
    static constexpr int STATUS_HINT_CHARS = 48;
    static std::optional<QString> for_record(const LogRecord &record);
    // A listener state message, when it is an operator text.
    static std::optional<QString> for_listener_message(const QString &message);
};
