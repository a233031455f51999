#include "listener/capture.h"

#include "core/telegram_links.h"
#include "storage/storage.h"
#include "telegram/client/keyboard.h"

#include <QStringDecoder>

namespace capture {

namespace {

constexpr auto UNICODE = QRegularExpression::UseUnicodePropertiesOption;
constexpr auto UNICODE_CI =
    QRegularExpression::UseUnicodePropertiesOption | QRegularExpression::CaseInsensitiveOption;
constexpr int NAME_LIMIT = 40;

bool all_digits(const QString &text) {
    if (text.isEmpty())
        return false;
    for (const QChar c : text)
        if (!c.isDigit())
            return false;
    return true;
}

// Storage's result as the listener passes it on: bare digits become a user-id target.
QString typed(const QString &target) {
    return all_digits(target) ? QStringLiteral("User:") + target : target;
}

// The pattern's own ^ and $ are not enough, since $ also matches before a final line break:
// "12345\n" matches with length 5 but has size 6, so it is refused.
bool fully_matches(const QRegularExpression &pattern, const QString &text) {
    const auto match = pattern.match(text);
    return match.hasMatch() && match.capturedStart() == 0 && match.capturedLength() == text.size();
}

QStringList nonblank_lines(const QString &text) {
    static const QRegularExpression breaks(QStringLiteral("\r\n|\r|\n"));
    QStringList lines;
    for (const QString &line : text.split(breaks)) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            lines.append(trimmed);
    }
    return lines;
}

// UTF-8 with invalid bytes dropped.
QString lossy_utf8(const QByteArray &bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInvalidToNull);
    QString text = decoder.decode(bytes);
    text.remove(QChar(0));
    return text;
}

// The first `limit` characters, a surrogate pair counting as one.
QString cut_characters(const QString &text, int limit) {
    int units = 0;
    int characters = 0;
    while (units < text.size() && characters < limit) {
        // A pair advances two units but one character, so the cut cannot split it. With limit 2,
        // an emoji stored as a pair followed by "ab" goes to unit 2, then 3, and keeps the emoji
        // and "a"; a lone surrogate counts as one.
        units += (text.at(units).isHighSurrogate() && units + 1 < text.size() &&
                  text.at(units + 1).isLowSurrogate())
                     ? 2
                     : 1;
        ++characters;
    }
    return text.left(units);
}

// The partner of a bracket among the edge characters, or a null character.
QChar bracket_partner(QChar c) {
    static const QString opening = QStringLiteral("[(（<《");
    static const QString closing = QStringLiteral("])）>》");
    if (const int at = opening.indexOf(c); at >= 0)
        return closing.at(at);
    if (const int at = closing.indexOf(c); at >= 0)
        return opening.at(at);
    return {};
}

// `chars` stripped from both ends, except a bracket whose partner stands inside the text: the "[" of
// "[New lead] paper bags" belongs to the title, while "[王五]" loses both.
QString strip_chars(QString text, const QString &chars) {
    static const QString opening = QStringLiteral("[(（<《");
    int start = 0;
    int end = text.size();
    auto kept = [&text, &start, &end](int at) {
        const QChar partner = bracket_partner(text.at(at));
        if (partner.isNull())
            return false;
        return opening.contains(text.at(at))
                   ? QStringView(text).mid(at + 1, std::max(0, end - at - 2)).contains(partner)
                   : QStringView(text).mid(start + 1, std::max(0, at - start - 1)).contains(partner);
    };
    while (start < end && chars.contains(text.at(start)) && !kept(start))
        ++start;
    while (end > start && chars.contains(text.at(end - 1)) && !kept(end - 1))
        --end;
    return text.mid(start, end - start);
}

QString link_host_slash() {
    return QString(TELEGRAM_LINK_HOST.short_form) + QLatin1Char('/');
}

QString clean_name_candidate(QString value, const QString &target) {
    static const QRegularExpression mention(QStringLiteral("@[A-Za-z0-9_]{5,32}"), UNICODE);
    static const QRegularExpression links(
        QStringLiteral(R"(https?://\S+|%1/\S+|tg://\S+)")
            .arg(QRegularExpression::escape(QString(TELEGRAM_LINK_HOST.short_form))),
        UNICODE_CI);
    static const QRegularExpression label(
        QStringLiteral(R"(^[^\w@]*(?:拦截触发|用户|用户名|客户|姓名|昵称)\s*[:：]\s*)"), UNICODE_CI);
    static const QString edge_chars = QStringLiteral(" -_—:：|[]()（）<>《》");

    // Mentions and the target go before the label, because a mention in front would keep the
    // anchored label pattern from matching. With target "@alice_99", "★ 用户：Alice @alice_99" loses
    // the mention, then "★ 用户：", and "Alice" is left.
    value.remove(mention);
    if (!target.isEmpty()) {
        value.remove(target);
        QString bare = target;
        if (bare.startsWith(QLatin1Char('@')))
            bare.remove(0, 1);
        if (!bare.isEmpty())
            value.remove(bare);
    }
    value = value.trimmed();
    value.remove(links);
    value = value.trimmed();
    value.remove(label);
    value = strip_chars(value, edge_chars);
    return cut_characters(value, NAME_LIMIT).trimmed();
}

}  // namespace

const QStringList &REVIEW_BUTTON_KEYWORDS() {
    static const QStringList keywords{
        QStringLiteral("私信"),    QStringLiteral("聊天"),    QStringLiteral("私聊"),
        QStringLiteral("联系"),    QStringLiteral("发消息"),  QStringLiteral("沟通"),
        QStringLiteral("chat"),    QStringLiteral("message"), QStringLiteral("pm"),
        QStringLiteral("private"), QStringLiteral("contact"), QStringLiteral("dialog")};
    return keywords;
}

const QStringList &TRIGGER_LINE_LABELS() {
    static const QStringList labels{QStringLiteral("拦截触发"), QStringLiteral("用户"),
                                    QStringLiteral("客户"),     QStringLiteral("姓名"),
                                    QStringLiteral("昵称"),     QStringLiteral("name")};
    return labels;
}

const QRegularExpression &USER_ID_PATTERN() {
    static const QRegularExpression pattern(QStringLiteral(R"(^\d{5,20}$)"), UNICODE);
    return pattern;
}

const QRegularExpression &USERNAME_PARAM_PATTERN() {
    static const QRegularExpression pattern(
        QStringLiteral(
            R"((?:^|[?&\s;,_-])(?:uname|username|domain|user_name)\s*[:=]\s*(@?[A-Za-z][A-Za-z0-9_]{4,31}))"),
        UNICODE_CI);
    return pattern;
}

// The underscore counts as a separator, so "chat_id=123456" is found through its "id" part and
// gives 123456. Unlike the callback pattern, it needs ":" or "=" between key and digits.
const QRegularExpression &DIRECT_USER_ID_PATTERN() {
    static const QRegularExpression pattern(
        QStringLiteral(
            R"((?:tg://user\?id=|(?:^|[?&\s;,_-])(?:user_id|uid|user|to|target|chat|id)\s*[:=]\s*)(\d{5,20}))"),
        UNICODE_CI);
    return pattern;
}

// A keyword, blanks and then a name of at least 5 characters: "contact buyer" gives "buyer", while
// "chat bob" gives nothing. Ordinary prose fits too, which is why normalize_candidate marks such a
// word as free.
const QRegularExpression &INLINE_TARGET_PATTERN() {
    static const QRegularExpression pattern(
        QStringLiteral(
            R"((?:^|\b)(?:chat|user|pm|private|dialog|contact|message)\s+(@?[A-Za-z][A-Za-z0-9_]{4,31}|\d{5,20})(?:\b|$))"),
        UNICODE_CI);
    return pattern;
}

// Accepts "_" and "-" as separators as well, so "user_123456" gives 123456. A non-digit or the end
// must follow, so a run of more than 20 digits is refused rather than cut.
const QRegularExpression &CHAT_CALLBACK_TARGET_PATTERN() {
    static const QRegularExpression pattern(
        QStringLiteral(
            R"((?:^|[?&\s;,_-])(?:chat|user|uid|id|target|to|pm|private|dialog)\s*[:=_-]\s*(\d{5,20})(?:[^\d]|$))"),
        UNICODE_CI);
    return pattern;
}

bool is_review_label(const QString &label) {
    const QString lower = label.trimmed().toLower();
    if (lower.isEmpty())
        return false;
    for (const QString &keyword : REVIEW_BUTTON_KEYWORDS())
        if (lower.contains(keyword))
            return true;
    return false;
}

QList<ReviewButton> review_buttons(const TlObject &message) {
    QList<ReviewButton> buttons;
    if (message.is_null())
        return buttons;
    const QString text = message.has("message") ? message.get_string("message") : QString();
    for (const QList<tg::ButtonCell> &row : tg::message_button_rows(message)) {
        for (const tg::ButtonCell &cell : row) {
            const QString label = cell.text.trimmed();
            if (!is_review_label(label))
                continue;
            ReviewButton button;
            button.row = cell.row;
            button.column = cell.column;
            button.label = label;
            // The order matters, because review_target returns the first explicit target it meets:
            // what belongs to this button comes before the message text, which is shared by all
            // the buttons.
            QStringList candidates{label};
            if (cell.kind == tg::ButtonKind::Url)
                candidates.append(cell.url);
            if (!cell.data.isEmpty())
                candidates.append(lossy_utf8(cell.data));
            candidates.append(text);
            for (const QString &candidate : candidates)
                if (!candidate.trimmed().isEmpty())
                    button.candidates.append(candidate);
            buttons.append(button);
        }
    }
    return buttons;
}

bool has_review_button(const TlObject &message) {
    if (message.is_null())
        return false;
    for (const tg::ButtonCell &cell : tg::message_buttons(message))
        if (is_review_label(cell.text))
            return true;
    return false;
}

Normalized normalize_candidate(const QString &value, bool names_only) {
    const QString text = value.trimmed();
    // A label or a post's prose: "Contact", "Message" or "Chat privately" read as a plain username
    // would be a stranger's. There only what is written as a name counts (an "@" mention, a link,
    // an id); a bare word never does.
    const bool bare_word = Storage::_PLAIN_USERNAME_PATTERN().match(text).hasMatch();
    if (!(names_only && bare_word)) {
        if (const QString stored = Storage::normalize_review_target(value); !stored.isEmpty())
            return {typed(stored), false};
    }
    if (text.isEmpty())
        return {};
    if (const auto param = USERNAME_PARAM_PATTERN().match(text); param.hasMatch()) {
        const QString stored = Storage::normalize_review_target(param.captured(1));
        if (!stored.isEmpty())
            return {typed(stored), false};
    }
    if (const auto direct = DIRECT_USER_ID_PATTERN().match(text); direct.hasMatch())
        return {QStringLiteral("User:") + direct.captured(1), false};
    if (const auto inline_match = INLINE_TARGET_PATTERN().match(text); inline_match.hasMatch()) {
        const QString word = inline_match.captured(1);
        if (all_digits(word))
            return {QStringLiteral("User:") + word, false};
        const bool free_word = !word.startsWith(QLatin1Char('@'));
        const QString stored = Storage::normalize_review_target(word);
        // A bot's name (or a word Telegram reserves) is never anyone to write to; nor is a word of
        // prose that merely follows "chat" or "contact".
        if (stored.isEmpty() || (names_only && free_word))
            return {};
        return {typed(stored), free_word};
    }
    if (const auto callback = CHAT_CALLBACK_TARGET_PATTERN().match(text); callback.hasMatch())
        return {QStringLiteral("User:") + callback.captured(1), false};
    if (fully_matches(USER_ID_PATTERN(), text))
        return {QStringLiteral("User:") + text, false};
    return {};
}

QString normalize_listener_target(const QString &value, bool names_only) {
    return normalize_candidate(value, names_only).target;
}

QStringList trigger_usernames(const QString &text) {
    for (const QString &line : nonblank_lines(text)) {
        const QString lower = line.toLower();
        bool trigger = false;
        for (const QString &label : TRIGGER_LINE_LABELS())
            trigger = trigger || lower.contains(label);
        if (!trigger)
            continue;
        const QStringList usernames = Storage::extract_usernames(line);
        if (!usernames.isEmpty())
            return usernames;
    }
    return {};
}

QString entity_target(const TlObject &message) {
    if (message.is_null() || !message.has("entities"))
        return {};
    for (const TlValue &value : message.get_vector("entities")) {
        const TlObject entity = value.to_object();
        if (entity.is_null() || !entity.has("user_id"))
            continue;
        const TlValue user = entity.get("user_id");
        // inputMessageEntityMentionName carries an InputUser rather than the id itself.
        const QString id =
            user.is_object()
                ? QString::number(user.to_object().has("user_id") ? user.to_object().get_long("user_id") : 0)
                : QString::number(entity.get_long("user_id"));
        // An input user without an id field was turned into "0", which fails the 5-digit minimum,
        // so the loop goes on to the next entity instead of returning a bad target.
        if (fully_matches(USER_ID_PATTERN(), id))
            return QStringLiteral("User:") + id;
    }
    return {};
}

namespace {
QString button_target(const TlObject &message);
}

QString review_target(const TlObject &message) {
    const QString found = button_target(message);
    // A post that names the customer by username as well as by id is about one person: the username
    // is the item (one item whichever of the bot's button forms carried the id), the id stays a
    // fallback the sender reads from the post.
    if (is_user_id_target(found)) {
        const QString text = message.has("message") ? message.get_string("message") : QString();
        const QStringList usernames = trigger_usernames(text);
        if (!usernames.isEmpty())
            return usernames.first();
    }
    return found;
}

namespace {
QString button_target(const TlObject &message) {
    const QList<ReviewButton> buttons = review_buttons(message);
    if (buttons.isEmpty())
        return {};
    const QString text = message.has("message") ? message.get_string("message") : QString();
    QString free_word;
    for (const ReviewButton &button : buttons) {
        for (const QString &candidate : button.candidates) {
            // The label and the post's text are prose; the URL and the callback data are addresses.
            const bool prose = candidate == button.label || candidate == text;
            const Normalized normalized = normalize_candidate(candidate, prose);
            if (normalized.target.isEmpty())
                continue;
            if (!normalized.free_word)
                return normalized.target;
            if (free_word.isEmpty())
                free_word = normalized.target;
        }
        const QStringList trigger = trigger_usernames(text);
        if (!trigger.isEmpty())
            return trigger.first();
        if (const QString entity = entity_target(message); !entity.isEmpty())
            return entity;
    }
    // A word that only follows "chat" in a URL or in callback data, when nothing better exists.
    return free_word;
}
}  // namespace

QString customer_name(const QString &text, const QString &review_target) {
    const QStringList lines = nonblank_lines(text);
    if (lines.isEmpty())
        return {};
    static const QRegularExpression labelled(
        QStringLiteral(R"(^(?:客户姓名|姓名|名称|昵称|客户|名字|name)\s*[:：]\s*(.+)$)"), UNICODE_CI);
    // A labelled line wins over an unlabelled one wherever it stands, because this pass runs over
    // the whole text first. A label whose value is cleaned away, such as one holding just the
    // target, lets the search continue.
    for (const QString &line : lines) {
        const auto match = labelled.match(line);
        if (!match.hasMatch())
            continue;
        const QString name = clean_name_candidate(match.captured(1), review_target);
        if (!name.isEmpty())
            return name;
    }
    const QString host = link_host_slash();
    // The second pass takes the first line that still has text after cleaning. Lines with links or
    // with words about accounts, buttons and chats are left out, since their remains would pass as
    // a name.
    for (const QString &line : lines) {
        const QString lower = line.toLower();
        if (lower.contains(QLatin1String("http://")) || lower.contains(QLatin1String("https://")) ||
            lower.contains(host) || lower.contains(QLatin1String("tg://")))
            continue;
        if (line.contains(QStringLiteral("用户名")) || line.contains(QStringLiteral("账号")) ||
            line.contains(QStringLiteral("按钮")) || line.contains(QStringLiteral("聊天")))
            continue;
        const QString name = clean_name_candidate(line, review_target);
        // Mentions shorter than 5 characters survive the cleaning: "@bob" is still "@bob" here and
        // is refused.
        if (!name.isEmpty() && !name.startsWith(QLatin1Char('@')))
            return name;
    }
    return {};
}

bool is_user_id_target(const QString &target) {
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral(R"((?:(?:Peer)?User)\s*:\s*\d{5,20})")),
        UNICODE_CI);
    return pattern.match(target.trimmed()).hasMatch();
}

std::optional<qint64> user_id_of_target(const QString &target) {
    if (!is_user_id_target(target))
        return std::nullopt;
    const QString digits = target.mid(target.indexOf(QLatin1Char(':')) + 1).trimmed();
    bool ok = false;
    const qint64 id = digits.toLongLong(&ok);
    // The pattern lets through up to 20 digits, but qint64 ends at 9223372036854775807, which has
    // 19, so larger values fail the conversion. "User:00000" also fits the pattern and is refused
    // here as zero.
    if (!ok || id <= 0)
        return std::nullopt;
    return id;
}

}  // namespace capture
