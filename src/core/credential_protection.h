#pragma once

#include <QString>

// Credentials at rest (the API hash in config.json, proxy passwords in the database) are kept in a
// form protected for the current operating-system user. A stored value carries a prefix that marks
// the protected form; values without it are plain text written by hand and are still accepted.
// Any thread.

// Protects `plain`; an empty value stays empty.
QString protect_credential(const QString &plain);

// The plain value: a protected value is opened, a plain one is returned unchanged. A protected value
// that cannot be opened (another user's key, damaged text) reads as empty and logs a warning; never throws.
QString reveal_credential(const QString &stored);

// True when `stored` is in the protected form.
bool is_protected_credential(const QString &stored);
