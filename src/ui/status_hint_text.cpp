#include "ui/status_hint_text.h"

#include "core/ui_text.h"

namespace {

bool begins_as_operator_text(const QString &text) {
    const QList<uint> codes = text.toUcs4();
    return !codes.isEmpty() && is_operator_text(QString::fromUcs4(reinterpret_cast<const char32_t *>(codes.constData()), 1));
}

}  // namespace

std::optional<QString> StatusHintText::for_record(const LogRecord &record) {
    if (record.module.compare(QLatin1String("perf"), Qt::CaseInsensitive) == 0 &&
        record.level.compare(QLatin1String("INFO"), Qt::CaseInsensitive) == 0)
        return std::nullopt;
    if (record.background)
        return std::nullopt;
    // Records made without the logger carry only their folded message.
    const QString message = record.message.trimmed();
    const QString headline = record.headline.isEmpty() ? message : record.headline.trimmed();
    if (!begins_as_operator_text(headline))
        return std::nullopt;
    QString shown = headline;
    const bool failure = record.level.compare(QLatin1String("WARNING"), Qt::CaseInsensitive) == 0 ||
                         record.level.compare(QLatin1String("ERROR"), Qt::CaseInsensitive) == 0;
    if (failure && !record.headline.isEmpty() && message.startsWith(headline)) {
        const QString details = message.mid(headline.size()).trimmed();
        const QString reason = simplify_error_text(details);
        if (!reason.isEmpty() && is_operator_text(reason))
            shown = headline + QStringLiteral("：") + reason;
    }
    return first_code_points(shown, STATUS_HINT_CHARS);
}

std::optional<QString> StatusHintText::for_listener_message(const QString &message) {
    const QString text = message.trimmed();
    if (!begins_as_operator_text(text))
        return std::nullopt;
    return first_code_points(text, STATUS_HINT_CHARS);
}
