#pragma once

#include <QString>

namespace tg {

// The decimal digits of `text` in order, everything else dropped: how phone numbers are compared and
// keyed, whatever "+", spaces or dashes the operator typed. Any thread.
inline QString digits_of(const QString &text) {
    QString out;
    for (const QChar c : text)
        if (c.isDigit())
            out.append(c);
    return out;
}

}  // namespace tg
