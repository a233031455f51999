#pragma once

#include <QString>
#include <QVariant>

// Message times as the chat view shows them. Only date-time values count as times; values with a
// zone (UTC, an offset, a named zone) are shown in local time, values without one as they come.
// Any thread.

// The value in local time; a null QVariant for anything that is not a valid date-time.
QVariant localize_dt(const QVariant &value);
// The local "HH:mm" of a date-time; empty for anything else.
QString format_clock(const QVariant &value);
// Seconds since the epoch: a date-time's time stamp, a number itself, anything else 0.
double timestamp_value(const QVariant &value);
