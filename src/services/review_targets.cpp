#include "services/review_targets.h"

#include "storage/storage.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

namespace review_targets {
namespace {

// Every "User:{id}" the pattern finds; empty when it finds none.
QStringList user_ids_matched(const QRegularExpression &pattern, const QString &text) {
    QStringList found;
    auto it = pattern.globalMatch(text);
    while (it.hasNext())
        found << QStringLiteral("User:") + it.next().captured(1);
    return found;
}

// `whole_text_counts` false: the text itself is never a target, only the ids and usernames it names.
QStringList targets_from_text(const QString &raw, bool whole_text_counts = true) {
    const QString text = raw.trimmed();
    if (text.isEmpty())
        return {};
    // An explicit id parameter is the customer; the rest of such a text is noise.
    if (QStringList ids = user_ids_matched(Storage::_TG_USER_ID_PATTERN(), text); !ids.isEmpty())
        return ids;
    // Tried only when the first pattern found nothing, so ids from the two patterns are never
    // mixed.
    if (QStringList ids = user_ids_matched(Storage::_REVIEW_USER_ID_PARAM_PATTERN(), text); !ids.isEmpty())
        return ids;
    QStringList found;
    // The whole text goes ahead of the names found inside it, so it is also tried before them.
    if (whole_text_counts)
        found << text;
    auto it = Storage::_REVIEW_USERNAME_PARAM_PATTERN().globalMatch(text);
    while (it.hasNext())
        found << it.next().captured(1);
    found << Storage::extract_usernames(text);
    return found;
}

// Bytes that are not valid UTF-8 decode to U+FFFD; removing it keeps the readable text around
// them.
QString utf8_dropping_invalid(const QByteArray &bytes) {
    QString text = QString::fromUtf8(bytes);
    text.remove(QChar::ReplacementCharacter);
    return text;
}

// An array that is nothing but byte values is how binary button data can arrive.
std::optional<QByteArray> as_byte_array(const QJsonArray &array) {
    // An empty array does not count as bytes, so blob_text renders it as the JSON text [].
    if (array.isEmpty())
        return std::nullopt;
    QByteArray bytes;
    bytes.reserve(array.size());
    for (const QJsonValue &element : array) {
        if (!element.isDouble())
            return std::nullopt;
        const double value = element.toDouble();
        // The round trip through qint64 turns down fractions (65.5 comes back as 65); the range
        // check turns down -1 and 256. One such element makes the whole array ordinary JSON.
        if (value != double(qint64(value)) || value < 0 || value > 255)
            return std::nullopt;
        bytes.append(char(quint8(value)));
    }
    return bytes;
}

// The text form of a JSON value, empty for null or a missing key. [72,105] is all bytes and
// becomes Hi, while [72,"i"] stays compact JSON.
QString blob_text(const QJsonValue &value) {
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return {};
    case QJsonValue::Array: {
        const QJsonArray array = value.toArray();
        if (const auto bytes = as_byte_array(array))
            return utf8_dropping_invalid(*bytes);
        return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
    }
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    case QJsonValue::Double: {
        const double number = value.toDouble();
        // Whole numbers are printed as integers because QString::number on a double keeps six
        // significant digits: the id 123456789 would come out as 1.23457e+08.
        if (number == double(qint64(number)))
            return QString::number(qint64(number));
        return QString::number(number);
    }
    case QJsonValue::String:
        return value.toString();
    }
    return {};
}

// Only the presence of the keys is tested, so a button whose url is null still counts.
bool is_button(const QJsonObject &object) {
    if (!object.contains(QStringLiteral("text")))
        return false;
    for (const char *key : {"url", "data", "query", "button_id"})
        if (object.contains(QLatin1String(key)))
            return true;
    return false;
}

// Depth first in the order of the message: row by row, left to right, as the operator sees them.
QList<QJsonObject> buttons_in(const QJsonValue &root) {
    QList<QJsonObject> buttons;
    QList<QJsonValue> stack{root};
    while (!stack.isEmpty()) {
        const QJsonValue current = stack.takeLast();
        QList<QJsonValue> children;
        if (current.isObject()) {
            const QJsonObject object = current.toObject();
            if (is_button(object))
                buttons << object;
            for (auto it = object.begin(); it != object.end(); ++it)
                if (it->isObject() || it->isArray())
                    children << *it;
        } else if (current.isArray()) {
            for (const QJsonValue &element : current.toArray())
                if (element.isObject() || element.isArray())
                    children << element;
        }
        // Pushed last to first, so the first child is taken next.
        for (auto it = children.crbegin(); it != children.crend(); ++it)
            stack << *it;
    }
    return buttons;
}

bool is_private_chat_label(const QString &label) {
    // The keywords are stored in lower case, so a label like "Chat" matches only after lowering.
    const QString lowered = label.trimmed().toLower();
    for (const QString &keyword : private_button_keywords())
        if (lowered.contains(keyword))
            return true;
    return false;
}

bool names_a_customer(const QString &line) {
    static const QStringList markers{QStringLiteral("拦截触发"), QStringLiteral("用户"), QStringLiteral("客户"),
                                     QStringLiteral("姓名"),     QStringLiteral("昵称"), QStringLiteral("name")};
    // Markers match as parts of a line, so "Username: anna" passes through "name".
    for (const QString &marker : markers)
        if (line.contains(marker, Qt::CaseInsensitive))
            return true;
    return false;
}

// The comparison is case-sensitive: both the text and the needles must already be in lower case.
bool contains_any(const QString &lowered, std::initializer_list<const char *> needles) {
    for (const char *needle : needles)
        if (lowered.contains(QString::fromUtf8(needle)))
            return true;
    return false;
}

}  // namespace

const QStringList &private_button_keywords() {
    static const QStringList keywords{
        QStringLiteral("私信"),    QStringLiteral("聊天"), QStringLiteral("私聊"),    QStringLiteral("联系"),
        QStringLiteral("发消息"),  QStringLiteral("沟通"), QStringLiteral("chat"),    QStringLiteral("message"),
        QStringLiteral("pm"),      QStringLiteral("private"), QStringLiteral("contact"), QStringLiteral("dialog")};
    return keywords;
}

bool is_user_id_target(const QString &text, QString *user_id) {
    const QRegularExpressionMatch match = Storage::_TYPED_USER_ID_PATTERN().match(text);
    if (!match.hasMatch())
        return false;
    // Written only on a match; otherwise the caller's string keeps its old value.
    if (user_id)
        *user_id = match.captured(1);
    return true;
}

QStringList targets_from_blob(const QJsonValue &value) {
    return targets_from_text(blob_text(value));
}

QStringList targets_from_capture(const CapturedMessage &capture) {
    QStringList found;
    const QJsonDocument document = QJsonDocument::fromJson(capture.raw_json.toUtf8());
    // Text that is not valid JSON leaves this empty object: no buttons are found, and only
    // text_content can still yield targets.
    QJsonValue parsed = QJsonObject();
    if (document.isObject())
        parsed = document.object();
    else if (document.isArray())
        parsed = document.array();

    for (const QJsonObject &button : buttons_in(parsed)) {
        if (!is_private_chat_label(button.value(QStringLiteral("text")).toString()))
            continue;
        // The button as one JSON text comes first, so an id parameter in a nested object is seen
        // too.
        found << targets_from_blob(button);
        // Each value is read again on its own, because a field holding just a username stands
        // alone only without the JSON around it. A missing key becomes empty text and adds
        // nothing.
        for (const char *key : {"url", "data", "query", "button_id"})
            found << targets_from_blob(button.value(QLatin1String(key)));
        // A label such as "Contact" or "Message" reads as a plain username of a stranger; from the
        // label only what it names explicitly counts.
        found << targets_from_text(blob_text(button.value(QStringLiteral("text"))), false);
    }

    QString trigger = capture.text_content;
    // The fallback needs an object at the top level; a capture that is an array has no message or
    // text key to read.
    if (trigger.isEmpty() && parsed.isObject()) {
        const QJsonObject object = parsed.toObject();
        trigger = object.value(QStringLiteral("message")).toString();
        if (trigger.isEmpty())
            trigger = object.value(QStringLiteral("text")).toString();
    }
    // A \r\n pair becomes two line breaks; the empty line between them is skipped below.
    trigger.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    for (const QString &raw_line : trigger.split(QLatin1Char('\n'))) {
        const QString line = raw_line.trimmed();
        if (!line.isEmpty() && names_a_customer(line))
            found << Storage::extract_usernames(line);
    }
    return found;
}

QString normalize_candidate(const QString &text) {
    const QString trimmed = text.trimmed();
    QString target = Storage::normalize_review_target(trimmed);
    QString user_id;
    // The id form is tried only when normalising gave nothing, and is rebuilt with one prefix, so
    // "PeerUser:42" ends as "User:42" here.
    if (target.isEmpty() && is_user_id_target(trimmed, &user_id))
        target = QStringLiteral("User:") + user_id;
    // \z matches only at the very end, whereas $ would also accept a trailing line break.
    static const QRegularExpression digits_only(QStringLiteral(R"(\A\d+\z)"));
    if (digits_only.match(target).hasMatch())
        target.prepend(QStringLiteral("User:"));
    return target;
}

QStringList candidates(const ReviewItem &item, const std::optional<CapturedMessage> &capture,
                       bool user_ids_enabled) {
    // The customer the item shows comes first: the operator approved a message to that person.
    // What else the post names follows in its own order, as a fallback when that one cannot be
    // reached.
    QStringList raw;
    raw << item.username;
    if (capture)
        raw << targets_from_capture(*capture);
    raw << targets_from_blob(QJsonValue(item.source_text));

    QStringList result;
    QSet<QString> seen;
    for (const QString &text : raw) {
        const QString target = normalize_candidate(text);
        if (target.isEmpty() || (!user_ids_enabled && is_user_id_target(target)))
            continue;
        const QString key = target.toLower();
        if (seen.contains(key))
            continue;
        seen.insert(key);
        result << target;
    }
    return result;
}

bool is_target_resolution_error(const QString &error_message) {
    const QString lowered = error_message.toLower();
    // Checked first, so an error with both a flood phrase and a lookup phrase returns false.
    if (contains_any(lowered, {"wait of", "flood"}))
        return false;
    return contains_any(lowered, {"no user has", "could not find the input entity", "cannot find any entity",
                                  "invalid object id", "peeridinvalid", "无法定位会话对象", "找不到该会话对象"});
}

bool is_customer_refusal(const QString &telegram_name) {
    static const QStringList refusals{QStringLiteral("USER_PRIVACY_RESTRICTED"),
                                      QStringLiteral("PRIVACY_PREMIUM_REQUIRED"),
                                      QStringLiteral("USER_IS_BLOCKED"),
                                      QStringLiteral("YOU_BLOCKED_USER"),
                                      QStringLiteral("INPUT_USER_DEACTIVATED"),
                                      QStringLiteral("USER_IS_BOT")};
    return refusals.contains(telegram_name);
}

bool calls_for_bidirectional_check(const QString &error_message, const QString &user_text,
                                   const QString &kind_name) {
    // The line breaks keep a phrase from forming across the end of one text and the start of the
    // next.
    const QString lowered = (error_message + QLatin1Char('\n') + user_text + QLatin1Char('\n') + kind_name).toLower();
    // Short needles cover longer ones: "flood" already matches "peer_flood", so removing just the
    // longer entry changes nothing.
    return contains_any(
        lowered,
        {"peerflood", "peer_flood", "flood", "wait of", "too many requests", "privacy", "restricted",
         "userrestricted", "user_restricted", "userprivacyrestricted", "user_privacy_restricted", "userisblocked",
         "user_is_blocked", "chatwriteforbidden", "chat_write_forbidden", "account is limited",
         "your account is limited", "limited", "spam", "abuse", "can't write", "cannot write", "can't send",
         "cannot send", "not allowed to send", "telegram 拒绝", "账号受限", "发送受限", "双向", "风控"});
}

}  // namespace review_targets
