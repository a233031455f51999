// Review targets: recognising a customer's username or user id in captured texts and links.
#include "storage/storage.h"

#include "core/telegram_links.h"

#include <QSet>

namespace {

// With this option \w and \d follow Unicode, so they match letters and digits of other scripts
// too. Where a pattern must stay ASCII it spells out A-Za-z0-9_ instead.
constexpr auto UNICODE = QRegularExpression::UseUnicodePropertiesOption;
constexpr auto UNICODE_CI =
    QRegularExpression::UseUnicodePropertiesOption | QRegularExpression::CaseInsensitiveOption;
// Counted in characters, so a summary made only of emoji may take up to 240 UTF-16 units.
constexpr int SUMMARY_LIMIT = 120;

// The first `limit` characters, counting a surrogate pair as one character.
QString cut_characters(const QString &text, int limit) {
    // Two counters run side by side: units is the cut position in the QString, characters is what
    // the limit applies to. For a letter, an emoji and a letter with limit 2, units goes 1, then
    // 3, and the emoji is kept whole. An unpaired surrogate counts as one character.
    int units = 0;
    int characters = 0;
    while (units < text.size() && characters < limit) {
        units += (text.at(units).isHighSurrogate() && units + 1 < text.size() &&
                  text.at(units + 1).isLowSurrogate())
                     ? 2
                     : 1;
        ++characters;
    }
    return text.left(units);
}

QString strip_slashes(QString text) {
    while (text.startsWith(QLatin1Char('/')))
        text.remove(0, 1);
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text;
}

QString cut_at(const QString &text, QChar mark) {
    const int at = text.indexOf(mark);
    return at < 0 ? text : text.left(at);
}

}  // namespace

// The lookbehind refuses an @ that follows a word character or another @, so joe@example is not a
// mention. There is no end boundary: a run of 40 name characters yields its first 32. Names
// starting with a digit match here and are dropped later by normalize_review_username.
const QRegularExpression &Storage::_USERNAME_PATTERN() {
    static const QRegularExpression pattern(QStringLiteral(R"((?<![\w@])@([A-Za-z0-9_]{5,32}))"), UNICODE);
    return pattern;
}

// One letter plus 4 to 31 more characters gives the allowed length of 5 to 32.
const QRegularExpression &Storage::_PLAIN_USERNAME_PATTERN() {
    static const QRegularExpression pattern(QStringLiteral(R"(^[A-Za-z][A-Za-z0-9_]{4,31}$)"), UNICODE);
    return pattern;
}

const QRegularExpression &Storage::_PLAIN_USER_ID_PATTERN() {
    static const QRegularExpression pattern(QStringLiteral(R"(^\d{5,20}$)"), UNICODE);
    return pattern;
}

// Captures the first path segment after either host form, with or without the scheme: a path of
// /alice/12?x=1 gives alice. The hosts are escaped so that their dots match only dots.
const QRegularExpression &Storage::_URL_USERNAME_PATTERN() {
    static const QRegularExpression pattern(
        QStringLiteral(R"(^(?:https?://)?(?:%1|%2)/([^/?#]+))")
            .arg(QRegularExpression::escape(QString(TELEGRAM_LINK_HOST.short_form)),
                 QRegularExpression::escape(QString(TELEGRAM_LINK_HOST.long_form))),
        UNICODE);
    return pattern;
}

// The key must start the text or follow a separator, so it is not found in the middle of a longer
// word. "x&username=@alice" captures "@alice", and the caller's normalisation deals with the @.
const QRegularExpression &Storage::_REVIEW_USERNAME_PARAM_PATTERN() {
    static const QRegularExpression pattern(
        QStringLiteral(
            R"((?:^|[?&\s;,_-])(?:uname|username|domain|user_name)\s*[:=]\s*(@?[A-Za-z][A-Za-z0-9_]{4,31}))"),
        UNICODE_CI);
    return pattern;
}

const QRegularExpression &Storage::_TG_USER_ID_PATTERN() {
    static const QRegularExpression pattern(
        QStringLiteral(R"((?:tg://user\?id=|(?:^|[?&\s;,_-])(?:user_id|uid)\s*[:=]\s*)(\d{5,20}))"),
        UNICODE_CI);
    return pattern;
}

// These keys are more general than user_id and uid, so normalize_review_target tries them after
// _TG_USER_ID_PATTERN. The underscore counts as a separator, so chat_id=12345 matches through its
// id part.
const QRegularExpression &Storage::_REVIEW_USER_ID_PARAM_PATTERN() {
    static const QRegularExpression pattern(
        QStringLiteral(R"((?:^|[?&\s;,_-])(?:user|to|target|chat|id)\s*[:=]\s*(\d{5,20}))"), UNICODE_CI);
    return pattern;
}

// Anchored at both ends, so the whole text must be the typed id: "PeerUser: 12345" matches, the
// same words inside a sentence do not.
const QRegularExpression &Storage::_TYPED_USER_ID_PATTERN() {
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral(R"((?:(?:Peer)?User)\s*:\s*(\d{5,20}))")),
        UNICODE_CI);
    return pattern;
}

const QRegularExpression &Storage::_DEEP_LINK_DOMAIN_PATTERN() {
    static const QRegularExpression pattern(QStringLiteral(R"((?:domain=)([A-Za-z][A-Za-z0-9_]{4,31}))"),
                                            UNICODE);
    return pattern;
}

// Peels one wrapper after another (deep link, web link, query, slashes, @) and validates what is
// left, so the order matters. Returns "@name" with its letter case kept, or an empty string when
// the rest is no acceptable username.
QString Storage::normalize_review_username(const QString &value) {
    QString text = value.trimmed();
    if (text.isEmpty())
        return {};
    // A resolve link without a usable domain keeps its full text and is then rejected by the plain
    // username check, because of its colon and slashes.
    if (text.startsWith(QLatin1String("tg://resolve"))) {
        const auto match = _DEEP_LINK_DOMAIN_PATTERN().match(text);
        if (match.hasMatch())
            text = match.captured(1);
    } else {
        text = text.replace(QLatin1String("tg://resolve?domain="), QString()).trimmed();
    }
    if (const auto match = _URL_USERNAME_PATTERN().match(text); match.hasMatch())
        text = match.captured(1).trimmed();
    // Also covers names given without a host: "alice?start=1" becomes "alice".
    text = cut_at(cut_at(text, QLatin1Char('?')), QLatin1Char('#')).trimmed();
    text = strip_slashes(text);
    // Removes one @ only, so "@@alice" still fails the check below.
    if (text.startsWith(QLatin1Char('@')))
        text.remove(0, 1);

    // After the URL step these words are what remains of share, join and sticker links. The first
    // three would pass the username pattern, so they have to be refused by name.
    const QString lower = text.toLower();
    if (lower == QLatin1String("share") || lower == QLatin1String("joinchat") ||
        lower == QLatin1String("addstickers") || text.startsWith(QLatin1Char('+')))
        return {};
    if (!_PLAIN_USERNAME_PATTERN().match(text).hasMatch())
        return {};
    const QString result = QLatin1Char('@') + text;
    // Names ending in "bot", in any letter case, are never returned as targets.
    if (result.endsWith(QLatin1String("bot"), Qt::CaseInsensitive))
        return {};
    return result;
}

// Tries the readings from most to least specific and returns the first that fits. A single plain
// word of valid length already counts as a username, so "hello" gives "@hello"; the later steps
// see texts with more structure, such as "uid=12345", which gives "User:12345".
QString Storage::normalize_review_target(const QString &value) {
    if (QString username = normalize_review_username(value); !username.isEmpty())
        return username;
    const QString text = value.trimmed();
    if (const auto typed = _TYPED_USER_ID_PATTERN().match(text); typed.hasMatch())
        return QStringLiteral("User:") + typed.captured(1);
    if (const auto user_id = _TG_USER_ID_PATTERN().match(text); user_id.hasMatch())
        return QStringLiteral("User:") + user_id.captured(1);
    if (const auto param = _REVIEW_USER_ID_PARAM_PATTERN().match(text); param.hasMatch())
        return QStringLiteral("User:") + param.captured(1);
    if (const auto param = _REVIEW_USERNAME_PARAM_PATTERN().match(text); param.hasMatch()) {
        // A parameter that names a bot does not end the search; the text is still examined for a
        // mention.
        if (QString username = normalize_review_username(param.captured(1)); !username.isEmpty())
            return username;
    }
    // The first mention decides, even when it is a bot: a later mention is someone else.
    if (const auto mention = _USERNAME_PATTERN().match(text); mention.hasMatch())
        return normalize_review_username(QLatin1Char('@') + mention.captured(1));
    if (_PLAIN_USER_ID_PATTERN().match(text).hasMatch())
        return text;
    return {};
}

// Normalises before comparing, so different spellings of one target collapse. Order is kept and
// the first spelling wins: "@Alice" followed by "@alice" leaves "@Alice".
QStringList Storage::_dedupe_usernames(const QStringList &values) {
    QStringList result;
    QSet<QString> seen;
    for (const QString &value : values) {
        const QString target = normalize_review_target(value);
        if (target.isEmpty())
            continue;
        const QString key = target.toLower();
        if (seen.contains(key))
            continue;
        seen.insert(key);
        result.append(target);
    }
    return result;
}

// Bots and names starting with a digit match the mention pattern but disappear in
// _dedupe_usernames, where they normalise to an empty string.
QStringList Storage::extract_usernames(const QString &text) {
    QStringList mentions;
    auto it = _USERNAME_PATTERN().globalMatch(text);
    while (it.hasNext())
        mentions.append(QLatin1Char('@') + it.next().captured(1));
    return _dedupe_usernames(mentions);
}

// Looks for the content in three passes: a line starting with a known content label, then a looser
// line that mentions content before a colon, and last the final non-empty line.
QString Storage::extract_review_content_summary(const QString &text) {
    const QString whole = text.trimmed();
    if (whole.isEmpty())
        return {};
    // A CR LF pair splits into an extra empty piece, which the loop below discards.
    static const QRegularExpression line_break(QStringLiteral("[\r\n]"));
    QStringList lines;
    for (const QString &line : whole.split(line_break)) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            lines.append(trimmed);
    }
    if (lines.isEmpty())
        return {};

    static const QRegularExpression labelled(
        QStringLiteral(R"(^(?:内容|本次收取的内容|收取内容|content)\s*[:：]\s*(.+)$)"), UNICODE_CI);
    // A label with nothing after it does not end the search, so a later labelled line can still
    // supply the text.
    for (const QString &line : lines) {
        const auto match = labelled.match(line);
        if (match.hasMatch()) {
            const QString value = match.captured(1).trimmed();
            if (!value.isEmpty())
                return cut_characters(value, SUMMARY_LIMIT);
        }
    }

    static const QRegularExpression other_label(
        QStringLiteral(R"(^(?:用户|用户名|姓名|昵称|名称|来源|时间|按钮|历史|删除|屏蔽)\s*[:：])"),
        UNICODE_CI);
    const QString link_host = QString(TELEGRAM_LINK_HOST.short_form) + QLatin1Char('/');
    for (const QString &line : lines) {
        const QString lower = line.toLower();
        if (lower.contains(QLatin1String("http://")) || lower.contains(QLatin1String("https://")) ||
            lower.contains(link_host) || lower.contains(QLatin1String("tg://")))
            continue;
        // Lines labelled as user, source, time and the like are skipped even if their value
        // happens to contain the content word.
        if (other_label.match(line).hasMatch())
            continue;
        if (!line.contains(QStringLiteral("内容")))
            continue;
        const int ascii = line.indexOf(QLatin1Char(':'));
        const int wide = line.indexOf(QChar(0xFF1A));
        if (ascii < 0 && wide < 0)
            continue;
        // Takes whichever colon comes first, ASCII or full-width. In "消息内容：见 10:30" the wide colon
        // is at 4 and the ASCII one at 9, so the value is "见 10:30" with its time intact.
        const int colon = (ascii < 0) ? wide : (wide < 0 ? ascii : std::min(ascii, wide));
        const QString value = line.mid(colon + 1).trimmed();
        if (!value.isEmpty())
            return cut_characters(value, SUMMARY_LIMIT);
    }
    return cut_characters(lines.last(), SUMMARY_LIMIT);
}
