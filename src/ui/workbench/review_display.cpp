#include "ui/workbench/review_display.h"

#include "services/review_targets.h"
#include "storage/storage.h"

#include <QRegularExpression>

namespace review_display {

// The order is tied to the indexes in bucket_name; moving an entry here without changing that
// function would select the wrong bucket.
QStringList bucket_labels() {
    return {QStringLiteral("等待审核"), QStringLiteral("已完成私信"), QStringLiteral("取消发送")};
}

QString bucket_name(int index) {
    if (index == 1)
        return QStringLiteral("completed");
    if (index == 2)
        return QStringLiteral("canceled");
    return QStringLiteral("pending");
}

namespace {

// The anchors make the pattern cover the whole text, so "12a" and an empty text both fail.
bool all_digits(const QString &text) {
    static const QRegularExpression digits(QStringLiteral(R"(\A\d+\z)"));
    return digits.match(text).hasMatch();
}

}  // namespace

// One leading "@" is dropped before the digit test, so "@alice" gives "alice", while "@", "123"
// and "@123" give nothing.
QString display_username(const QString &target) {
    QString value = target.trimmed();
    if (value.isEmpty() || review_targets::is_user_id_target(value))
        return {};
    if (value.startsWith(QLatin1Char('@')))
        value.remove(0, 1);
    if (value.isEmpty() || all_digits(value))
        return {};
    return value;
}

QString clean_customer_name(const QString &name) {
    static const QRegularExpression label(QStringLiteral(R"(\A(?:用户名|用户|客户|姓名|昵称)\s*[:：]\s*)"));
    static const QString edge = QStringLiteral(" -_—:：|[]()（）<>《》");
    static const QString opening = QStringLiteral("[(（<《");
    static const QString closing = QStringLiteral("])）>》");
    QString value = name.trimmed();
    value.remove(label);
    qsizetype start = 0;
    qsizetype end = value.size();
    // A bracket whose partner stands inside the name stays: "[New lead] paper bags" keeps its "[",
    // while "[王五]" loses both.
    auto kept = [&value, &start, &end](qsizetype at) {
        const QChar c = value.at(at);
        if (const qsizetype i = opening.indexOf(c); i >= 0)
            return QStringView(value).mid(at + 1, std::max<qsizetype>(0, end - at - 2)).contains(closing.at(i));
        if (const qsizetype i = closing.indexOf(c); i >= 0)
            return QStringView(value).mid(start + 1, std::max<qsizetype>(0, at - start - 1)).contains(opening.at(i));
        return false;
    };
    while (start < end && edge.contains(value.at(start)) && !kept(start))
        ++start;
    while (end > start && edge.contains(value.at(end - 1)) && !kept(end - 1))
        --end;
    return value.mid(start, end - start).trimmed();
}

// At most one form of the target is added: the username if there is one, else bare digits, else
// the typed id. "客户：Amy" with "@alice" gives "Amy @alice".
QString display_identity(const QString &customer_name, const QString &target) {
    QStringList parts;
    const QString name = clean_customer_name(customer_name);
    if (!name.isEmpty())
        parts << name;
    const QString username = display_username(target);
    const QString trimmed = target.trimmed();
    QString user_id;
    if (!username.isEmpty())
        parts << QLatin1Char('@') + username;
    else if (all_digits(trimmed))
        parts << trimmed;
    else if (review_targets::is_user_id_target(trimmed, &user_id))
        parts << QStringLiteral("ID ") + user_id;
    return parts.join(QLatin1Char(' '));
}

QString display_identity(const ReviewItem &item) {
    return display_identity(item.customer_name, item.username);
}

QString short_time(const ReviewItem &item) {
    const QString time = item.source_message_time.isEmpty() ? item.created_at : item.source_message_time;
    if (time.size() >= 16)
        return time.mid(11, 5);
    return time;
}

QString row_name(const ReviewItem &item) {
    QString name = display_identity(item);
    if (name.isEmpty())
        name = clean_customer_name(item.customer_name);
    // Reached when display_identity could make nothing of the target, for instance a lone "@",
    // which is then shown as it is.
    if (name.isEmpty())
        name = item.username.trimmed();
    if (name.isEmpty())
        name = QStringLiteral("未知用户");
    return name;
}

QString content_line(const ReviewItem &item) {
    QString text = item.source_text;
    // The pair is replaced first; otherwise "\r\n" would become two spaces.
    text.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    text = text.trimmed();
    // The cut comes after trimming, so outer white space does not use up the limit: 50 characters
    // become the first 48 and "…".
    if (text.size() > CONTENT_MAX_CHARS)
        text = text.left(CONTENT_MAX_CHARS) + QStringLiteral("…");
    return QStringLiteral("内容：") + text;
}

QString status_text(const QString &status, const QString &result_text) {
    // A send that may or may not have arrived says so, ended or not: "发送成功" or "发送失败"
    // there would tell the operator something nobody knows.
    const bool ended = status == QLatin1String("completed") || status == QLatin1String("sent_waiting") ||
                       status == QLatin1String("failed");
    if (ended && result_text == Storage::review_outcome_unknown_text())
        return QStringLiteral("结果未知");
    if (status == QLatin1String("scheduled"))
        return result_text.isEmpty() ? QStringLiteral("已安排") : result_text;
    if (status == QLatin1String("sending"))
        return result_text.isEmpty() ? QStringLiteral("发送中") : result_text;
    if (status == QLatin1String("completed") || status == QLatin1String("sent_waiting"))
        return QStringLiteral("发送成功");
    if (status == QLatin1String("canceled") || status == QLatin1String("canceled_waiting"))
        return result_text.contains(QStringLiteral("取消")) ? QStringLiteral("已取消")
                                                            : QStringLiteral("发送失败");
    if (status == QLatin1String("failed"))
        return QStringLiteral("发送失败");
    // The store writes no other status; should one appear, say what it carries.
    return result_text.isEmpty() ? status : result_text;
}

QString tool_tip(const ReviewItem &item) {
    const QString about = item.source_text.isEmpty() ? display_identity(item) : item.source_text;
    // What to do about an unknown outcome comes first.
    if (item.result_text == Storage::review_outcome_unknown_text())
        return item.result_text + QLatin1Char('\n') + about;
    return about;
}

QString hint_text(const QString &bucket, int count, int round_no) {
    if (count <= 0)
        return bucket == QLatin1String("pending") ? QStringLiteral("等待监听到新的目标")
                                                  : QStringLiteral("当前分类暂无记录");
    return QStringLiteral("当前第 %1 轮 · 共 %2 条").arg(round_no > 0 ? round_no : 1).arg(count);
}

// Row order is part of the signature, so the same items in another order count as a change. An
// empty list gives the bare bucket name, which still tells two empty buckets apart.
QString rows_signature(const QString &bucket, const QList<ReviewItem> &rows) {
    // Unit and record separators cannot occur in the fields, so no two lists share a signature.
    QString signature = bucket;
    for (const ReviewItem &row : rows) {
        signature += QChar(0x1e);
        signature +=
            QStringList{QString::number(row.id), row.status,     row.result_text,        row.username,
                        row.customer_name,       row.updated_at, row.source_message_time}
                .join(QChar(0x1f));
    }
    return signature;
}

}  // namespace review_display
