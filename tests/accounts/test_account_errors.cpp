#include "accounts/account_errors.h"
#include "core/app_error.h"
#include "telegram/backend.h"
#include "telegram/errors.h"

#include <QtTest>

#include <stdexcept>

namespace {

// The status text expected for each row that counts as an account restriction.
const QString BANNED = QStringLiteral("账号已被封禁或者冻结，请手动清理");

// "NAME" or "NAME@method" → the error Telegram answers with; "rpc:CODE:NAME@method" → an error
// outside the catalogue with that code; "text:…" → an error of another layer with that text.
std::exception_ptr make_error(const QString &spec) {
    // An empty spec becomes a null exception_ptr, which lets the "no error" row check that the
    // classifiers accept one.
    if (spec.isEmpty())
        return {};
    // Tested before the split at '@', so free text may contain that sign. A runtime_error carries
    // no Telegram name or code, which leaves the classifiers only the wording.
    if (spec.startsWith(QLatin1String("text:")))
        return std::make_exception_ptr(std::runtime_error(spec.mid(5).toStdString()));
    QString name = spec;
    QString method;
    const qsizetype at = spec.indexOf(QLatin1Char('@'));
    if (at >= 0) {
        name = spec.left(at);
        method = spec.mid(at + 1);
    }
    // The method is already cut off here, so "rpc:400:HISTORY_DELETE_DENIED" splits into the
    // marker, the code 400 and the name.
    if (name.startsWith(QLatin1String("rpc:"))) {
        const QStringList parts = name.split(QLatin1Char(':'));
        return std::make_exception_ptr(tg::TelegramError::from_rpc(parts[1].toInt(), parts[2], method));
    }
    return std::make_exception_ptr(tg::TelegramError::from_name(name, method));
}

// An exception_ptr can be read only by rethrowing it. It must not be null, since rethrowing a null
// pointer is undefined behaviour; the caller checks this.
QString text_of(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return error_text(e);
    }
    return {};
}

}  // namespace

class TestAccountErrors : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void errors_classify_data() {
        QTest::addColumn<QString>("error");
        // The two flags are independent: a frozen account sets both, USER_RESTRICTED only the
        // first, and CHANNEL_PRIVATE only the second.
        QTest::addColumn<bool>("restriction");
        QTest::addColumn<bool>("ignorable");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("status_text");

        // Telegram refusing a frozen or restricted account.
        QTest::newRow("frozen, deleting history")
            << "FROZEN_METHOD_INVALID@messages.deleteHistory" << true << true << "invalid" << BANNED;
        QTest::newRow("frozen, probing")
            << "FROZEN_METHOD_INVALID@updates.getState" << true << true << "invalid" << BANNED;
        QTest::newRow("user restricted")
            << "USER_RESTRICTED@channels.createChannel" << true << false << "invalid" << BANNED;
        // The request name still counts for a refusal nothing else explains.
        QTest::newRow("unexplained refusal to delete history")
            << "rpc:400:HISTORY_DELETE_DENIED@messages.deleteHistory" << true << true << "invalid" << BANNED;
        // Unlike the refused deletion above, a refused read is not ignorable for a removal.
        QTest::newRow("unexplained refusal to read history")
            << "rpc:403:READ_DENIED@messages.readHistory" << true << false << "invalid" << BANNED;

        // Failures that name the history requests but say nothing about the account.
        QTest::newRow("flood wait, deleting history")
            << "FLOOD_WAIT_120@messages.deleteHistory" << false << false << "abnormal"
            << "删除历史失败，账号可能受限";
        QTest::newRow("flood wait, reading history")
            << "FLOOD_WAIT_90@messages.readHistory" << false << false << "abnormal"
            << "标记已读失败，请刷新后重试";
        QTest::newRow("server failure, deleting history")
            << "RPC_CALL_FAIL@messages.deleteHistory" << false << false << "abnormal"
            << "删除历史失败，账号可能受限";
        // The code matters for names outside the catalogue: a 403 on reading history counts as a
        // restriction, a 500 does not.
        QTest::newRow("uncatalogued 500, reading history")
            << "rpc:500:INTERNAL_SERVER_ERROR@channels.readHistory" << false << false << "abnormal"
            << "标记已读失败，请刷新后重试";
        QTest::newRow("Telegram time-out, deleting history")
            << "TIMEOUT@messages.deleteHistory" << false << false << "abnormal"
            << "删除历史失败，账号可能受限";
        QTest::newRow("removed from a channel, reading history")
            << "CHANNEL_PRIVATE@channels.readHistory" << false << true << "abnormal"
            << "标记已读失败，请刷新后重试";
        QTest::newRow("peer gone, deleting history")
            << "PEER_ID_INVALID@messages.deleteHistory" << false << true << "abnormal"
            << "删除历史失败，账号可能受限";
        // Leaving a channel has no operator text of its own, so the status text is the full error
        // text, including the request name.
        QTest::newRow("not a participant, leaving")
            << "USER_NOT_PARTICIPANT@channels.leaveChannel" << false << true << "abnormal"
            << "USER_NOT_PARTICIPANT [UserNotParticipantError]: The target user is not a member of the "
               "specified "
               "group or channel (caused by LeaveChannelRequest)";
        QTest::newRow("unresolvable peer, deleting history")
            << "text:Could not find the input entity for PeerUser(user_id=5) (caused by DeleteHistoryRequest)"
            << false << true << "abnormal"
            << "删除历史失败，账号可能受限";

        // A session Telegram no longer accepts reads the same on every path.
        for (const char *name :
             {"AUTH_KEY_UNREGISTERED", "AUTH_KEY_INVALID", "SESSION_REVOKED", "SESSION_EXPIRED"})
            QTest::addRow("signed out: %s", name)
                << QString::fromLatin1(name) + "@updates.getState" << false << false << "invalid"
                << "失效";
        // Status "invalid" does not imply a restriction: lost sessions and deactivated accounts
        // share the status but keep the flag false and have their own texts.
        QTest::newRow("deactivated ban")
            << "USER_DEACTIVATED_BAN@updates.getState" << false << false << "invalid"
            << "账号已冻结";
        QTest::newRow("deactivated") << "USER_DEACTIVATED@users.getUsers" << false << false << "invalid"
                                     << "账号已失效";
        QTest::newRow("duplicated key")
            << "AUTH_KEY_DUPLICATED@updates.getState" << false << false << "invalid"
            << "账号多IP登录，已失效";

        // The lock is recognised although the session path follows it in the text.
        QTest::newRow("locked session file")
            << "text:database is locked (session file sessions/a.session)" << false << false << "busy"
            << "数据库被占用，请稍后重试";
        QTest::newRow("flood wait, probing")
            << "FLOOD_WAIT_30@updates.getState" << false << false << "abnormal"
            << "操作过快，请等待 30 秒";
        QTest::newRow("no error") << "" << false << false << "abnormal"
                                  << "账号异常";
    }

    void errors_classify() {
        QFETCH(QString, error);
        QFETCH(bool, restriction);
        QFETCH(bool, ignorable);
        QFETCH(QString, status);
        QFETCH(QString, status_text);

        const std::exception_ptr failure = make_error(error);
        QCOMPARE(_is_account_restriction_error(failure), restriction);
        QCOMPARE(_is_ignorable_removal_error(failure), ignorable);
        const AccountErrorStatus classified = classify_account_error(failure);
        QCOMPARE(classified.status, status);
        QCOMPARE(classified.status_text, status_text);
        // The result carries the flag only together with status "invalid".
        QCOMPARE(classified.restriction, restriction && status == QLatin1String("invalid"));

        // Stored and logged errors are only texts: the text must tell the same.
        if (failure) {
            const QString text = text_of(failure);
            QCOMPARE(_is_account_restriction_error(text), restriction);
            QCOMPARE(_is_ignorable_removal_error(text), ignorable);
            QCOMPARE(classify_account_error(text).status, status);
            QCOMPARE(classify_account_error(text).status_text, status_text);
        }
    }

    // Operator texts, stored as status texts or shown earlier, without the error behind them.
    // What says nothing about the account (the connection, the proxy, Telegram itself, a time-out,
    // a cancellation) against what is the account's own.
    void connection_outages_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("outage");
        QTest::newRow("time-out") << 0 << true;
        QTest::newRow("transport closed") << 1 << true;
        QTest::newRow("cancelled") << 2 << true;
        QTest::newRow("Telegram's own trouble") << 3 << true;
        QTest::newRow("proxy text") << 4 << true;
        QTest::newRow("flood wait") << 5 << false;
        QTest::newRow("banned") << 6 << false;
        QTest::newRow("plain failure") << 7 << false;
        QTest::newRow("outcome unknown") << 8 << false;
    }
    void connection_outages() {
        QFETCH(int, kind);
        QFETCH(bool, outage);
        const std::exception_ptr errors[] = {
            std::make_exception_ptr(TimeoutError()),
            std::make_exception_ptr(tg::TransportError(tg::TransportError::Kind::Closed, QStringLiteral("connection closed"))),
            std::make_exception_ptr(CancelledError()),
            make_error(QStringLiteral("rpc:500:INTERNAL_SERVER_ERROR@messages.getDialogs")),
            make_error(QStringLiteral("text:SOCKS5 proxy refused the connection")),
            make_error(QStringLiteral("FLOOD_WAIT_30@messages.getDialogs")),
            make_error(QStringLiteral("USER_DEACTIVATED_BAN@messages.getDialogs")),
            make_error(QStringLiteral("text:something else broke")),
            std::make_exception_ptr(OutcomeUnknownError()),
        };
        QCOMPARE(is_connection_outage(errors[kind]), outage);
    }

    // Operator texts, stored as status texts or shown earlier, without the error behind them.
    void operator_texts_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("restriction");

        // The classifier gives this same text to a flood wait during deletion, where the live
        // error is no restriction. Once only the text is left, it does count as one.
        QTest::newRow("history deletion refused") << "删除历史失败，账号可能受限" << true;
        QTest::newRow("Telegram refused") << "账号受限，Telegram 拒绝此操作" << true;
        QTest::newRow("English limited") << "Your account is limited" << true;
        // Together with the row above, this shows that letter case is ignored.
        QTest::newRow("upper case") << "ACCOUNT LIMITED" << true;
        QTest::newRow("marking read failed") << "标记已读失败，请刷新后重试" << false;
        QTest::newRow("too fast") << "操作过快，请等待 120 秒" << false;
        QTest::newRow("empty") << "" << false;
    }

    void operator_texts() {
        QFETCH(QString, text);
        QFETCH(bool, restriction);
        QCOMPARE(_is_account_restriction_error(text), restriction);
        QCOMPARE(_is_account_restriction_error(std::make_exception_ptr(AppError(text))), restriction);
    }
};

QTEST_GUILESS_MAIN(TestAccountErrors)
#include "test_account_errors.moc"
