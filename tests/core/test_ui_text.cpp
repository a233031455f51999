/*
 * Pins how raw error texts, such as those of failed Telegram calls, become short Chinese messages
 * for the user. The table runs one text per row through simplify_error_text: known phrases come
 * first, then broader rules for flood, timeout and the like, and last a choice between keeping the
 * text and a generic message. Some inputs match more than one rule, so the rows also fix the order
 * in which rules are tried. A second test feeds in exceptions, whose texts must end in the same
 * messages.
 */
#include "core/app_error.h"
#include "core/ui_text.h"

#include <QtTest>
#include <stdexcept>

class TestUiText : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void simplifies_error_texts_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("fallback");
        QTest::addColumn<QString>("expected");
        // Takes the expected text before the fallback, as just one row passes a fallback, and
        // streams them in column order.
        auto row = [](const char *name, const QString &input, const QString &expected,
                      const QString &fallback = QString()) {
            QTest::newRow(name) << input << fallback << expected;
        };
        const QString multi_ip = QStringLiteral("账号多IP登录，已失效");
        const QString type_mismatch = QStringLiteral("会话类型不匹配，请刷新后重试");
        const QString peer_missing = QStringLiteral("找不到该会话对象，请重新打开会话");
        const QString invalid = QStringLiteral("账号已失效");
        const QString username_bad = QStringLiteral("用户名不可用或格式不正确");
        const QString media = QStringLiteral("媒体文件无效，无法发送");

        // Empty input.
        row("empty with fallback", QString(), QStringLiteral("失败"), QStringLiteral(" 失败 "));
        // Blanks count as empty, and without a fallback the result is empty too, not a generic
        // message.
        row("blank with no fallback", QStringLiteral("   "), QString());

        // Needles, top to bottom.
        row("1 two ips simultaneously",
            "The authorization key (session file) was used under two different IP addresses simultaneously, "
            "and "
            "can no longer be used",
            multi_ip);
        row("2 two ips", "the authorization key (session file) was used under two different IP addresses",
            multi_ip);
        row("3 auth key duplicated", "AUTH KEY DUPLICATED (caused by GetDialogsRequest)", multi_ip);
        row("4 database is locked", "sqlite3.OperationalError: database is locked",
            "数据库被占用，请稍后重试");
        row("5 invalid object id", "Invalid object ID for a chat. Make sure to pass the right types",
            type_mismatch);
        row("6 right types", "make sure to pass the right types, for instance", type_mismatch);
        // This text also starts like the generic RPC error further down, so the request name has
        // to be tried first.
        row("7 history request", "RPCError 400: PEER_ID_INVALID (caused by GetHistoryRequest)",
            "加载聊天记录失败，请刷新后重试");
        row("8 read request", "Something broke (caused by ReadHistoryRequest)", "标记已读失败，请刷新后重试");
        row("9 delete history request", "x (caused by DeleteHistoryRequest)", "删除历史失败，账号可能受限");
        row("10 frozen", "RPCError 420: FROZEN_METHOD_INVALID", "账号受限，Telegram 拒绝此操作");
        row("11 input entity", "Could not find the input entity for PeerUser(user_id=5)", peer_missing);
        row("12 empty peer", "Cannot turn an empty value into a peer", peer_missing);
        row("12 cast nonetype", "Cannot cast NoneType to any kind of Peer.", peer_missing);
        row("13 bots", "Bots cannot start conversations with users", "对方还没有和该账号开启会话");
        // The phrase of the next row is contained in this one, so the ban has to be checked first,
        // or a frozen account would be reported as merely invalid.
        row("14 deactivated ban", "The user is deactivated ban", "账号已冻结");
        row("15 user is deactivated", "The user is deactivated", invalid);
        row("16 user deactivated", "user deactivated", invalid);
        // Upper case here and lower case in the row above give the same message, so matching
        // cannot depend on case.
        row("17 input user deactivated", "INPUT USER DEACTIVATED", invalid);
        row("18 password needed", "Session password needed", "需要两步验证密码");
        row("19 code invalid", "phone code invalid", "验证码错误");
        row("20 code expired", "Phone code expired", "验证码已过期");
        row("21 password hash", "password hash invalid", "两步验证密码错误");
        row("22 nobody uses", "Nobody is using this username, or the username is unacceptable", username_bad);
        row("23 unacceptable", "The username is unacceptable", username_bad);
        row("24 update username request", "bad (caused by UpdateUsernameRequest)", "用户名修改失败");
        row("25 username invalid", "RPCError 400: USERNAME_INVALID", "用户名格式不正确");
        row("26 username occupied", "USERNAME_OCCUPIED", "用户名已被占用");
        row("27 username not occupied", "The username is not occupied... username not occupied",
            "用户名不存在");
        row("28 invite hash", "Invite hash invalid", "群链接无效");
        row("29 invite request", "Invite request sent", "已发送入群请求");
        row("30 media invalid", "Media invalid", media);
        row("31 upload media request", "bad file (caused by UploadMediaRequest)", media);
        row("32 file reference", "File reference expired, refetch", "文件引用已过期，请重试");
        row("earlier row wins over a fallback", "database is locked, timeout", "数据库被占用，请稍后重试");

        // Fallback rules, in order.
        row("flood digits", "A wait of 30 seconds is required (flood)",
            QStringLiteral("操作过快，请等待 30 秒"));
        // The digits of the whole text are joined, not just those of the wait time: 3, 0 and 12
        // give 3012.
        row("flood digits from everywhere", "FLOOD_WAIT_3 then wait 0 more (line 12)",
            QStringLiteral("操作过快，请等待 3012 秒"));
        row("flood no digits", "Flood wait required", "操作过快，请稍后重试");
        // Both rules fit this text. Flood is tried first, and having no digits it gives the
        // message without a number.
        row("flood before timeout", "flood wait timeout", "操作过快，请稍后重试");
        // Contains "timed out" but not "timeout", so each spelling needs its own row.
        row("read timed out", "The read operation timed out", "连接 Telegram 超时，请检查监听号代理/网络");
        row("timeout", "TimeoutError", "连接 Telegram 超时，请检查监听号代理/网络");
        row("connection closed", "Connection to Telegram was closed by the peer", "连接已断开，请重试");
        row("forbidden", "CHAT_WRITE_FORBIDDEN", "权限不足，操作失败");
        row("entity resolution doc", "Cannot find any entity. See https://example.invalid/entity-resolution",
            "会话对象未同步，请刷新后重试");
        row("generic rpc error", "RPCError 400: SOME_NEW_ERROR", "Telegram 返回异常，请重试");
        // The generic RPC message is for texts that start with RPCError. Here the word comes
        // later, so the short text is kept.
        row("rpc error not at start", "failed: RPCError 400: SOME_NEW_ERROR",
            "failed: RPCError 400: SOME_NEW_ERROR");
        // 10 characters plus 190 make 200, which is over the length of 160 that the next row shows
        // to be still kept.
        const QString long_english = QStringLiteral("Traceback ") + QString(190, QLatin1Char('x'));
        row("long english", long_english, "操作失败，请重试");
        row("exactly 160 ascii kept", QString(160, QLatin1Char('y')), QString(160, QLatin1Char('y')));
        // 4 characters plus 196 are 200 as well, but Chinese at the start keeps the text whole
        // whatever the other rows say about length.
        const QString long_chinese = QStringLiteral("发送失败") + QString(196, QLatin1Char('z'));
        row("long text starting in chinese", long_chinese, long_chinese);
        // The Chinese character has index 80, just past the first 80 characters, so it does not
        // save this text of 181.
        const QString late_chinese = QString(80, QLatin1Char('a')) + QStringLiteral("中") + QString(100, 'b');
        row("chinese after 80 characters", late_chinese, "操作失败，请重试");

        row("short english unchanged", "  Something odd happened  ", "Something odd happened");
    }

    void simplifies_error_texts() {
        QFETCH(QString, input);
        QFETCH(QString, fallback);
        QFETCH(QString, expected);
        QCOMPARE(simplify_error_text(input, fallback), expected);
    }

    void takes_the_text_of_an_exception() {
        // Text taken from an exception must pass through the same rules as a plain string.
        QCOMPARE(simplify_error_text(AppError(QStringLiteral("USER DEACTIVATED"))),
                 QStringLiteral("账号已失效"));
        QCOMPARE(simplify_error_text(std::runtime_error("database is locked")),
                 QStringLiteral("数据库被占用，请稍后重试"));
        // A null exception_ptr has no text, so the fallback is used, trimmed as for an empty
        // string.
        QCOMPARE(simplify_error_text(std::exception_ptr(), QStringLiteral(" 失败 ")), QStringLiteral("失败"));
        QCOMPARE(simplify_error_text(std::make_exception_ptr(AppError(QStringLiteral("账号 a 未授权")))),
                 QStringLiteral("账号 a 未授权"));
        // A thrown int is no std::exception and has no what() to read, which leaves the fallback.
        QCOMPARE(simplify_error_text(std::make_exception_ptr(42), QStringLiteral("未知")),
                 QStringLiteral("未知"));
    }
};

QTEST_GUILESS_MAIN(TestUiText)
#include "test_ui_text.moc"
