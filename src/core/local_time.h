#pragma once

#include <QString>

// Local wall-clock time as "yyyy-MM-dd HH:mm:ss", without zone: the one timestamp form of the
// database and the log. Cheap enough for the logger's callers (the text is reused within a second).
// Any thread.
QString local_time_text();
