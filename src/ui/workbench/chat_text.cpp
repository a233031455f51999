/*
 * Turns message text into HTML with anchors. Link entities are first brought to one form, ranges
 * sorted by start, and written as anchors; the text between them goes through a pattern search
 * that finds links on its own. Both ways escape all text before it enters the HTML and resolve
 * targets through _link_href. Ranges are counted in code points but cut in UTF-16 positions, so
 * each span carries both.
 */
#include "ui/workbench/chat_text.h"

#include <QLabel>
#include <QRegularExpression>

#include <algorithm>

namespace {

// Characters that end a sentence rather than a link; they are peeled off the end of a match and
// written after the anchor.
const QString TRAILING = QStringLiteral(".,;:!?，。！？、；：)]）>》】");

// What a link runs over: anything but blanks, markup quotes and brackets, and the CJK characters and
// full-width punctuation Chinese text puts right after a link without a space ("t.me/name，谢谢").
const QString LINK_CHARACTER = QStringLiteral("[^\\s<>'\"\\x{3000}-\\x{303F}\\x{3400}-\\x{9FFF}\\x{F900}-\\x{FAFF}\\x{FF00}-\\x{FFEF}]");

// toHtmlEscaped leaves the single quote alone, so it is replaced here.
QString escape_attribute(const QString &text) {
    return text.toHtmlEscaped().replace(QLatin1Char('\''), QStringLiteral("&#39;"));
}

// Escaping comes first; the other way round the "<br>" tags would be escaped too.
QString escape_text(const QString &text) {
    return text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
}

QString anchor(const QString &href, const QString &label) {
    // Both values go in with one arg call, which fills the places in a single pass. With two
    // calls, a "%2F" inside the target would be taken for the second place.
    return QStringLiteral("<a href=\"%1\" style=\"color:#9fd0ff;text-decoration:none;\">%2</a>")
        .arg(escape_attribute(href), escape_text(label));
}

// Built once, on first use. The checks before the host and the "@" keep out parts of longer words:
// "chat.me/x" contains "t.me/x" after a letter, and a mail address has a letter before its "@". An
// "@" name has 5 to 32 characters, the first a letter.
const QRegularExpression &link_pattern() {
    static const QRegularExpression pattern(
        QStringLiteral("https?://%2+"
                       "|tg://%2+"
                       "|(?<![\\w/])%1/%2+"
                       "|(?<![\\w@])@[A-Za-z][A-Za-z0-9_]{4,31}")
            .arg(QRegularExpression::escape(QString::fromLatin1(PUBLIC_LINK_HOST)), LINK_CHARACTER),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

// The slash is part of the test, so the bare host or a longer name that starts like it does not
// count.
bool starts_with_public_host(const QString &text) {
    return text.startsWith(QString::fromLatin1(PUBLIC_LINK_HOST) + QLatin1Char('/'), Qt::CaseInsensitive);
}

// The UTF-16 position of code point `index` of `text`.
qsizetype utf16_position(const QString &text, qint64 index) {
    qsizetype i = 0;
    // A surrogate pair is one code point but two positions: for "a", an emoji and "b", index 2
    // gives position 3. An index past the end gives the text's size.
    for (qint64 seen = 0; seen < index && i < text.size(); ++seen)
        i += (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) ? 2 : 1;
    return i;
}

struct Span {
    qsizetype from = 0;  // UTF-16 positions
    qsizetype to = 0;
    qint64 start = 0;  // code points, for the order
    qint64 end = 0;
    QString href;
};

}  // namespace

// Applying it to its own result changes nothing, which linkify_chat_text relies on when it passes
// on targets already resolved.
QString _link_href(const QString &raw) {
    const QString text = raw.trimmed();
    if (text.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
        text.startsWith(QLatin1String("https://"), Qt::CaseInsensitive) ||
        text.startsWith(QLatin1String("tg://"), Qt::CaseInsensitive))
        return text;
    if (starts_with_public_host(text))
        return QStringLiteral("https://") + text;
    if (text.startsWith(QLatin1Char('@')))
        return QStringLiteral("https://%1/%2").arg(QString::fromLatin1(PUBLIC_LINK_HOST), text.mid(1));
    return text;
}

QString _entity_link_href(const MessageEntity &entity, const QString &label) {
    const QString explicit_target = !entity.href.trimmed().isEmpty() ? entity.href.trimmed() : entity.url.trimmed();
    if (!explicit_target.isEmpty())
        return _link_href(explicit_target);
    // For these two types the covered text is itself the address, so the label is resolved.
    if (entity.type == QLatin1String("MessageEntityUrl") || entity.type == QLatin1String("MessageEntityMention"))
        return _link_href(label);
    if (entity.user_id > 0)
        return QStringLiteral("tg://user?id=%1").arg(entity.user_id);
    return {};
}

QString _linkify_plain_chat_text(const QString &text) {
    if (text.isEmpty())
        return {};
    QString out;
    qsizetype last = 0;
    QRegularExpressionMatchIterator it = link_pattern().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        out += escape_text(text.mid(last, match.capturedStart() - last));
        QString label = match.captured();
        QString peeled;
        // Prepending keeps the order: "t.me/name)." gives the label "t.me/name" and the rest ")."
        // as plain text.
        while (!label.isEmpty() && TRAILING.contains(label.back())) {
            peeled.prepend(label.back());
            label.chop(1);
        }
        if (!label.isEmpty())
            out += anchor(_link_href(label), label);
        out += escape_text(peeled);
        last = match.capturedEnd();
    }
    out += escape_text(text.mid(last));
    return out;
}

QString linkify_chat_text(const QString &text, const QList<MessageEntity> &entities) {
    if (text.isEmpty())
        return {};
    const qint64 length = code_point_length(text);
    QList<Span> spans;
    for (const MessageEntity &entity : entities) {
        qint64 start = entity.start;
        qint64 end = entity.end;
        // Both ends at 0 mean that the code point range was not filled in.
        if (start == 0 && end == 0 && entity.length > 0) {
            // Only Telegram's own UTF-16 range is known.
            start = _utf16_offset_to_index(text, entity.offset);
            end = _utf16_offset_to_index(text, entity.offset + entity.length);
        }
        if (start < 0 || end <= start || start >= length)
            continue;
        // A range past the end is cut: 8 to 14 in a text of 10 becomes 8 to 10.
        end = std::min(end, length);
        Span span;
        span.start = start;
        span.end = end;
        span.from = utf16_position(text, start);
        span.to = utf16_position(text, end);
        span.href = _entity_link_href(entity, text.mid(span.from, span.to - span.from));
        // Entities without a target are left out, so their text still goes through the pattern
        // search.
        if (span.href.isEmpty())
            continue;
        spans.append(span);
    }
    if (spans.isEmpty())
        return _linkify_plain_chat_text(text);
    std::stable_sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) {
        return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    QString out;
    qsizetype cursor = 0;
    for (const Span &span : spans) {
        // Overlapping spans are not nested: after 0 to 5, a span from 3 to 8 is skipped and its
        // rest is searched as plain text. Of two spans with the same start, the shorter is sorted
        // first and wins.
        if (span.from < cursor)
            continue;
        out += _linkify_plain_chat_text(text.mid(cursor, span.from - cursor));
        out += anchor(_link_href(span.href), text.mid(span.from, span.to - span.from));
        cursor = span.to;
    }
    out += _linkify_plain_chat_text(text.mid(cursor));
    return out;
}

// Meant to be called once for a label with on_link, as each such call adds another connection. The
// label is also the connection's context, so the callback ends with it.
void configure_chat_text_label(QLabel *label, const QString &text, std::function<void(const QString &)> on_link,
                               const QList<MessageEntity> &entities) {
    label->setTextFormat(Qt::RichText);
    label->setTextInteractionFlags(Qt::TextBrowserInteraction);
    label->setOpenExternalLinks(false);
    label->setWordWrap(true);
    label->setText(linkify_chat_text(text, entities));
    if (on_link)
        QObject::connect(label, &QLabel::linkActivated, label, [on_link](const QString &url) { on_link(url); });
}
