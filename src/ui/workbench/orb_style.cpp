/*
 * Turns an account's stored fields into everything its orb displays: colours, border, sheet text
 * and tool tip. orb_look settles the effective status first, then derives the background, the text
 * colour and the tool tip from it, so the order of its steps matters. The label and colour lookups
 * are plain string comparisons with a fallback for statuses they do not know. Nothing is kept
 * between calls, so equal arguments give equal looks.
 */
#include "ui/workbench/orb_style.h"

namespace {

const QString NORMAL_LABEL = QStringLiteral("✅ 正常");
const QString BAN_LABEL = QStringLiteral("🔴 封禁：账号已被封禁或者冻结，请手动清理");
const QString ACTIVE_BORDER = QStringLiteral("2px solid #f4f8ff");
const QString IDLE_BORDER = QStringLiteral("1px solid rgba(255,255,255,0.18)");
const QString ALERT_ON = QStringLiteral("#fff176");
const QString ALERT_OFF = QStringLiteral("#ff5252");

// "invalid" and "limited" share one red. A status not listed here, such as "unknown", gets the
// same green as "normal", so a new fault status needs its own branch to stand out.
QString status_background(const QString &status) {
    if (status == QStringLiteral("invalid") || status == QStringLiteral("limited"))
        return QStringLiteral("#d95858");
    if (status == QStringLiteral("abnormal"))
        return QStringLiteral("#e05f4f");
    if (status == QStringLiteral("temporary_bidirectional"))
        return QStringLiteral("#8b5cf6");
    if (status == QStringLiteral("bidirectional"))
        return QStringLiteral("#f59e0b");
    return QStringLiteral("#31b36b");
}

// The account's own text wins unless the label says more. A ban status replaces the text with its
// label, and a bare "正常" or "双向账号" becomes the label with its coloured mark. For a status without
// a label and without text the result is empty, and orb_look then drops that part of the tool tip.
QString tool_tip_status(const QString &status, const QString &text) {
    if (status == QStringLiteral("invalid") || status == QStringLiteral("limited"))
        return runtime_status_label(status);
    if (status == QStringLiteral("normal") && (text.isEmpty() || text == QStringLiteral("正常")))
        return runtime_status_label(status);
    if (status == QStringLiteral("bidirectional") && (text.isEmpty() || text == QStringLiteral("双向账号")))
        return runtime_status_label(status);
    if (text.isEmpty())
        return runtime_status_label(status);
    return text;
}

// Key order is priority. Values that are missing or only white space are passed over, and the
// result is trimmed.
QString first_filled(const QVariantMap &map, std::initializer_list<const char *> keys) {
    for (const char *key : keys) {
        const QString value = map.value(QLatin1String(key)).toString().trimmed();
        if (!value.isEmpty())
            return value;
    }
    return {};
}

}  // namespace

QString runtime_status_label(const QString &status) {
    if (status == QStringLiteral("normal"))
        return NORMAL_LABEL;
    if (status == QStringLiteral("temporary_bidirectional"))
        return QStringLiteral("🟣 临时双向");
    if (status == QStringLiteral("bidirectional"))
        return QStringLiteral("🟡 永久双向");
    if (status == QStringLiteral("limited") || status == QStringLiteral("invalid"))
        return BAN_LABEL;
    if (status == QStringLiteral("abnormal"))
        return QStringLiteral("账号异常");
    return {};
}

bool reports_database_locked(const QString &text) {
    return text.toLower().contains(QStringLiteral("database is locked")) || text.contains(QStringLiteral("数据库被占用"));
}

OrbLook orb_look(int slot_index, const QVariantMap &account, bool active, bool alert, bool blink_on) {
    OrbLook look;
    look.text = QString::number(slot_index + 1);
    // An empty slot returns before the active and alert flags are looked at, so it never blinks or
    // shows the selection border.
    if (account.isEmpty()) {
        look.background = QStringLiteral("#8b97a5");
        look.text_color = QStringLiteral("white");
        look.border = QStringLiteral("1px solid rgba(255,255,255,0.12)");
        look.border_width = 1;
        look.border_color = QColor(255, 255, 255, 31);
        look.style_sheet = QStringLiteral(
            "background:#8b97a5;color:white;border:1px solid rgba(255,255,255,0.12);border-radius:17px;"
            "font-size:11px;font-weight:800;");
        return look;
    }
    look.occupied = true;
    QString status = account.value(QStringLiteral("status")).toString().trimmed();
    if (status.isEmpty())
        status = QStringLiteral("normal");
    QString text = account.value(QStringLiteral("status_text")).toString().trimmed();
    // This must come before the status is used below: a locked database then yields the normal
    // colour and label whatever status was stored.
    if (reports_database_locked(text)) {
        status = QStringLiteral("normal");
        text = NORMAL_LABEL;
    }
    look.status = status;
    look.status_text = tool_tip_status(status, text);
    // An alert hides the status colour entirely and alternates between yellow and red with the
    // blink phase.
    look.background = alert ? (blink_on ? ALERT_ON : ALERT_OFF) : status_background(status);
    // Only the pale yellow phase needs dark text; no status colour equals ALERT_ON, so the
    // comparison picks out that phase alone.
    look.text_color = look.background == ALERT_ON ? QStringLiteral("#0b1620") : QStringLiteral("white");
    look.border = active ? ACTIVE_BORDER : IDLE_BORDER;
    look.border_width = active ? 2 : 1;
    // The alpha matches the sheet's 0.18: 0.18 × 255 = 45.9, rounded to 46.
    look.border_color = active ? QColor(0xf4, 0xf8, 0xff) : QColor(255, 255, 255, 46);
    look.style_sheet = QStringLiteral("background:%1; color:%2; border:%3; border-radius:17px; font-size:11px; "
                                      "font-weight:800;")
                           .arg(look.background, look.text_color, look.border);
    QStringList parts;
    // With display_name "A", session_name "s1" and status "normal" the tip reads "A · s1 · ✅ 正常".
    // Empty parts are left out, so no separator stands alone.
    for (const QString &part : {first_filled(account, {"display_name", "username", "session_name"}),
                                first_filled(account, {"session_name", "phone"}), look.status_text})
        if (!part.isEmpty())
            parts << part;
    look.tool_tip = parts.join(QStringLiteral(" · "));
    return look;
}
