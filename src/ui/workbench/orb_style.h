#pragma once

#include <QColor>
#include <QString>
#include <QVariantMap>

// The label shown for an account status ("✅ 正常", "🟡 永久双向", …); empty for statuses without one
// ("unknown", "busy", anything unknown). Any thread.
QString runtime_status_label(const QString &status);

// True when an error or status text reports a locked database, which is never an account fault.
bool reports_database_locked(const QString &text);

// Everything an account orb shows, computed from what it holds. `style_sheet` is the orb's sheet
// text in the push-button form, kept so the look can be checked and reused as a sheet verbatim.
struct OrbLook {
    bool occupied = false;
    QString text;          // slot number, 1-based
    QString status;        // effective status ("normal" for a locked-database text)
    QString status_text;   // the status part of the tool tip
    QString background;    // "#rrggbb"
    QString text_color;    // "#0b1620" or "white"
    QString border;        // css border, e.g. "2px solid #f4f8ff"
    int border_width = 1;
    QColor border_color;
    QString tool_tip;
    QString style_sheet;

    bool operator==(const OrbLook &other) const = default;
};

// The look of orb `slot_index` (0-based) holding `account` (empty map: an empty slot), whether it is
// the selected account's orb, in alert, and the current blink phase. Pure; any thread.
OrbLook orb_look(int slot_index, const QVariantMap &account, bool active, bool alert, bool blink_on);
