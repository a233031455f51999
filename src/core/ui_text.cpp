#include "core/ui_text.h"

#include "core/app_error.h"

#include <QList>

#include <array>
#include <optional>

namespace {

// The needle is searched for in lowercased text, so one containing a capital letter would never
// match.
struct Needle {
    QString needle;
    QString text;
};

// Messages shared by several table rows, so that different wordings of one failure read the same
// to the user.
const QString MULTI_IP = QStringLiteral("账号多IP登录，已失效");
const QString TYPE_MISMATCH = QStringLiteral("会话类型不匹配，请刷新后重试");
const QString PEER_NOT_FOUND = QStringLiteral("找不到该会话对象，请重新打开会话");
const QString ACCOUNT_INVALID = QStringLiteral("账号已失效");
const QString USERNAME_UNAVAILABLE = QStringLiteral("用户名不可用或格式不正确");
const QString MEDIA_INVALID = QStringLiteral("媒体文件无效，无法发送");

// First hit wins, so the order matters ("user is deactivated ban" before "user is deactivated").
const std::array<Needle, 33> &needles() {
    using namespace error_needles;
    // The size must equal the number of rows. Extra rows do not compile, but a missing one leaves
    // an empty needle, which every text contains, so unmatched errors would come out as an empty
    // message.
    static const std::array<Needle, 33> table{{
        {QStringLiteral(
             "authorization key (session file) was used under two different ip addresses simultaneously"),
         MULTI_IP},
        {QStringLiteral("the authorization key (session file) was used under two different ip addresses"),
         MULTI_IP},
        {QStringLiteral("auth key duplicated"), MULTI_IP},
        {QStringLiteral("database is locked"), QStringLiteral("数据库被占用，请稍后重试")},
        {QStringLiteral("invalid object id for a chat"), TYPE_MISMATCH},
        {QStringLiteral("make sure to pass the right types"), TYPE_MISMATCH},
        {CAUSED_BY_GET_HISTORY, QStringLiteral("加载聊天记录失败，请刷新后重试")},
        {CAUSED_BY_READ_HISTORY, QStringLiteral("标记已读失败，请刷新后重试")},
        {CAUSED_BY_DELETE_HISTORY, QStringLiteral("删除历史失败，账号可能受限")},
        {QStringLiteral("frozen_method_invalid"), QStringLiteral("账号受限，Telegram 拒绝此操作")},
        {QStringLiteral("could not find the input entity for peeruser"), PEER_NOT_FOUND},
        {EMPTY_PEER, PEER_NOT_FOUND},
        {EMPTY_PEER_CAST, PEER_NOT_FOUND},
        {QStringLiteral("bots cannot start conversations"), QStringLiteral("对方还没有和该账号开启会话")},
        {QStringLiteral("user is deactivated ban"), QStringLiteral("账号已冻结")},
        {QStringLiteral("user is deactivated"), ACCOUNT_INVALID},
        {QStringLiteral("user deactivated"), ACCOUNT_INVALID},
        {QStringLiteral("input user deactivated"), ACCOUNT_INVALID},
        {QStringLiteral("session password needed"), QStringLiteral("需要两步验证密码")},
        {QStringLiteral("phone code invalid"), QStringLiteral("验证码错误")},
        {QStringLiteral("phone code expired"), QStringLiteral("验证码已过期")},
        {QStringLiteral("password hash invalid"), QStringLiteral("两步验证密码错误")},
        {QStringLiteral("nobody is using this username"), USERNAME_UNAVAILABLE},
        {QStringLiteral("username is unacceptable"), USERNAME_UNAVAILABLE},
        {CAUSED_BY_UPDATE_USERNAME, QStringLiteral("用户名修改失败")},
        {QStringLiteral("username_invalid"), QStringLiteral("用户名格式不正确")},
        {QStringLiteral("username_occupied"), QStringLiteral("用户名已被占用")},
        {QStringLiteral("username not occupied"), QStringLiteral("用户名不存在")},
        {QStringLiteral("invite hash invalid"), QStringLiteral("群链接无效")},
        {QStringLiteral("invite request sent"), QStringLiteral("已发送入群请求")},
        {QStringLiteral("media invalid"), MEDIA_INVALID},
        {CAUSED_BY_UPLOAD_MEDIA, MEDIA_INVALID},
        {QStringLiteral("file reference expired"), QStringLiteral("文件引用已过期，请重试")},
    }};
    return table;
}

// Checks the first `count` code points, or the whole text if it is shorter; an empty text passes.
bool starts_with_ascii_only(const QString &text, qsizetype count) {
    qsizetype seen = 0;
    for (const char32_t code : text.toUcs4()) {
        if (seen++ >= count)
            break;
        if (code > 0x7f)
            return false;
    }
    return true;
}

// Runs only after the table found nothing. Order matters here too: a text with both "timeout" and
// "forbidden" is reported as a timeout. An empty optional means that no rule applied.
std::optional<QString> fallback_rule(const QString &text, const QString &lowered) {
    if (lowered.contains(QLatin1String("flood")) && lowered.contains(QLatin1String("wait"))) {
        QString digits;
        for (const QChar ch : text) {
            if (ch.isDigit())
                digits += ch;
        }
        // Without a number the message with a placeholder would have a gap, so a general one is
        // used. "FLOOD_WAIT_42" has digits and gives 42 seconds.
        if (digits.isEmpty())
            return QStringLiteral("操作过快，请稍后重试");
        return QStringLiteral("操作过快，请等待 %1 秒").arg(digits);
    }
    if (lowered.contains(QLatin1String("timed out")) || lowered.contains(QLatin1String("timeout")))
        return QStringLiteral("连接 Telegram 超时，请检查监听号代理/网络");
    if (lowered.contains(QLatin1String("connection")) && lowered.contains(QLatin1String("closed")))
        return QStringLiteral("连接已断开，请重试");
    if (lowered.contains(QLatin1String("forbidden")))
        return QStringLiteral("权限不足，操作失败");
    if (lowered.contains(error_needles::ENTITY_RESOLUTION_DOC))
        return QStringLiteral("会话对象未同步，请刷新后重试");
    // Tested at the start only, unlike the rules above, so the same words further inside a text do
    // not trigger it.
    if (lowered.startsWith(error_needles::GENERIC_RPC_ERROR_START))
        return QStringLiteral("Telegram 返回异常，请重试");
    // Hides long technical English: a 200-character ASCII error becomes the general message, while
    // one of exactly 160 is still shown. Long text with a non-ASCII character among its first 80,
    // such as a Chinese message, is kept.
    if (text.toUcs4().size() > 160 && starts_with_ascii_only(text, 80))
        return QStringLiteral("操作失败，请重试");
    return std::nullopt;
}

}  // namespace

// `fallback` serves blank input only; an unrecognised error still shows its own text.
QString simplify_error_text(const QString &error_text, const QString &fallback) {
    const QString text = error_text.trimmed();
    if (text.isEmpty())
        return fallback.trimmed();
    const QString lowered = text.toLower();
    for (const Needle &row : needles()) {
        if (lowered.contains(row.needle))
            return row.text;
    }
    // Gets the original text as well as the lowered one.
    if (std::optional<QString> simplified = fallback_rule(text, lowered))
        return *simplified;
    return text;
}

QString simplify_error_text(const std::exception &error, const QString &fallback) {
    return simplify_error_text(error_text(error), fallback);
}

QString simplify_error_text(const std::exception_ptr &error, const QString &fallback) {
    // Rethrowing a null exception_ptr is undefined behaviour, so it is answered here.
    if (!error)
        return fallback.trimmed();
    try {
        // An exception_ptr gives no direct access to its object, so it is rethrown and caught by
        // type. Anything not derived from std::exception has no text to read and yields the
        // fallback.
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return simplify_error_text(e, fallback);
    } catch (...) {
        return fallback.trimmed();
    }
}

bool is_operator_text(const QString &text) {
    for (const char32_t code : text.toUcs4()) {
        // CJK unified ideographs, their extension A and the compatibility block.
        if ((code >= 0x4e00 && code <= 0x9fff) || (code >= 0x3400 && code <= 0x4dbf) ||
            (code >= 0xf900 && code <= 0xfaff))
            return true;
    }
    return false;
}

QString first_code_points(const QString &text, qsizetype count) {
    if (count <= 0)
        return {};
    qsizetype units = 0;
    for (qsizetype seen = 0; units < text.size() && seen < count; ++seen)
        units += (text.at(units).isHighSurrogate() && units + 1 < text.size() && text.at(units + 1).isLowSurrogate())
                     ? 2
                     : 1;
    return text.left(units);
}
