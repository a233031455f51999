/*
 * Pins down how a raw Telegram error name and the request that raised it turn into a
 * TelegramError, and how simplify_error_text turns that error into the sentence an operator reads.
 * Rows of literal names go through from_name, which takes no code, or from_rpc, which is given
 * one; the resulting text, kind, number and request are then compared. The wording matters as much
 * as the fields, because the sentences are chosen by phrases found in the text. Two tests
 * therefore walk the whole catalogue, so a new entry is checked against the phrases of the others
 * without a row being written for it.
 */
#include "core/ui_text.h"
#include "telegram/error_catalogue.h"
#include "telegram/errors.h"
#include "telegram/text_util.h"

#include <QRegularExpression>
#include <QtTest>

using tg::digits_of;
using tg::TelegramError;

namespace {

// A catalogued name as Telegram sends it: names that carry a number get one.
QString as_sent(const QString &name) {
    // The name must be one the catalogue holds, since the entry is dereferenced straight away.
    // Both callers take their names from catalogued_error_names().
    const tg::ErrorCatalogueEntry *entry = tg::find_error_entry(name);
    // A description with the {value} placeholder marks a name that carries a number: FLOOD_WAIT
    // becomes FLOOD_WAIT_7, while PEER_FLOOD is returned unchanged.
    return QString::fromLatin1(entry->description).contains("{value}") ? name + "_7" : name;
}

}  // namespace

// Qt Test runs each private slot as a test, except that a slot named like another plus _data
// supplies that one's rows. Renaming one of such a pair without the other cuts the test off from
// its data.
class TestTelegramErrors : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Errors the operator-facing rules know by a description: the text carries the description and the
    // operator sees the intended sentence.
    void described_errors_data() {
        // Values in a row are streamed in the order of these columns. Needles are written in lower
        // case because the text is lowered before the search, and an empty shown leaves the
        // operator's sentence unchecked for that row.
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("request");
        QTest::addColumn<QStringList>("needles");
        QTest::addColumn<QString>("shown");
        const QString send = "messages.sendMessage";
        // The two adjacent literals join into one needle, so this row has two needles and not
        // three. A comma between them would let the halves match apart from each other.
        QTest::newRow("auth key duplicated")
            << "AUTH_KEY_DUPLICATED"
            << "updates.getState"
            << QStringList{"auth key duplicated",
                           "the authorization key (session file) was used under two "
                           "different ip addresses simultaneously"}
            << "账号多IP登录，已失效";
        QTest::newRow("chat id invalid")
            << "CHAT_ID_INVALID"
            << "messages.deleteChatUser"
            << QStringList{"invalid object id for a chat", "make sure to pass the right types",
                           "chat_id_invalid", "invalid object id"}
            << "会话类型不匹配，请刷新后重试";
        QTest::newRow("user id invalid")
            << "USER_ID_INVALID"
            << "users.getFullUser" << QStringList{"make sure to pass the right types", "user_id_invalid"}
            << "会话类型不匹配，请刷新后重试";
        // The same error gives two sentences depending on the request: deleting history gets its
        // own, and the next row, with sendMessage, gets the general one for a restricted account.
        // The request needle is there because the choice hangs on it.
        QTest::newRow("frozen") << "FROZEN_METHOD_INVALID"
                                << "messages.deleteHistory"
                                << QStringList{"frozen_method_invalid", "deletehistoryrequest"}
                                << "删除历史失败，账号可能受限";
        QTest::newRow("frozen elsewhere")
            << "FROZEN_METHOD_INVALID" << send << QStringList{"frozen_method_invalid"}
            << "账号受限，Telegram 拒绝此操作";
        QTest::newRow("peer id invalid")
            << "PEER_ID_INVALID" << send
            << QStringList{"bots cannot start conversations", "peer_id_invalid", "peeridinvalid"}
            << "对方还没有和该账号开启会话";
        // The text for USER_DEACTIVATED in the next row is the beginning of this one, "user is
        // deactivated" against "user is deactivated ban". A rule that tested the shorter phrase
        // first would report a banned account as merely invalid, so the longer phrase has to win.
        QTest::newRow("deactivated ban")
            << "USER_DEACTIVATED_BAN"
            << "updates.getState" << QStringList{"user is deactivated ban"} << "账号已冻结";
        QTest::newRow("deactivated") << "USER_DEACTIVATED"
                                     << "updates.getState" << QStringList{"user is deactivated"}
                                     << "账号已失效";
        QTest::newRow("input user deactivated")
            << "INPUT_USER_DEACTIVATED" << send << QStringList{"input user deactivated"} << "账号已失效";
        QTest::newRow("2fa needed") << "SESSION_PASSWORD_NEEDED"
                                    << "auth.signIn" << QStringList{"session password needed"}
                                    << "需要两步验证密码";
        QTest::newRow("wrong code") << "PHONE_CODE_INVALID"
                                    << "auth.signIn" << QStringList{"phone code invalid"} << "验证码错误";
        QTest::newRow("code expired") << "PHONE_CODE_EXPIRED"
                                      << "auth.signIn" << QStringList{"phone code expired"} << "验证码已过期";
        QTest::newRow("wrong password")
            << "PASSWORD_HASH_INVALID"
            << "auth.checkPassword" << QStringList{"password hash invalid"} << "两步验证密码错误";
        QTest::newRow("username invalid on lookup")
            << "USERNAME_INVALID"
            << "contacts.resolveUsername"
            << QStringList{"nobody is using this username", "username is unacceptable", "username_invalid"}
            << "用户名不可用或格式不正确";
        QTest::newRow("username invalid on change")
            << "USERNAME_INVALID"
            << "account.updateUsername"
            << QStringList{"caused by updateusernamerequest", "username is unacceptable"}
            << "用户名不可用或格式不正确";
        // This row and the next differ only in namespace. Both account.updateUsername and
        // channels.updateUsername shorten to UpdateUsernameRequest, so a rule that reads the text
        // cannot tell them apart and both expect the same sentence.
        QTest::newRow("username taken on change")
            << "USERNAME_OCCUPIED"
            << "account.updateUsername" << QStringList{"username_occupied"} << "用户名修改失败";
        QTest::newRow("username taken")
            << "USERNAME_OCCUPIED"
            << "channels.updateUsername" << QStringList{"username_occupied"} << "用户名修改失败";
        QTest::newRow("username free")
            << "USERNAME_NOT_OCCUPIED"
            << "contacts.resolveUsername" << QStringList{"username not occupied"} << "用户名不存在";
        QTest::newRow("invite invalid")
            << "INVITE_HASH_INVALID"
            << "messages.importChatInvite" << QStringList{"invite hash invalid"} << "群链接无效";
        QTest::newRow("invite request sent")
            << "INVITE_REQUEST_SENT"
            << "messages.importChatInvite" << QStringList{"invite request sent"} << "已发送入群请求";
        QTest::newRow("media invalid")
            << "MEDIA_INVALID"
            << "messages.sendMedia" << QStringList{"media invalid"} << "媒体文件无效，无法发送";
        // The only needle is the request suffix: the error name differs from MEDIA_INVALID above,
        // yet the same media sentence is expected for a refused upload.
        QTest::newRow("upload refused")
            << "PHOTO_EXT_INVALID"
            << "messages.uploadMedia" << QStringList{"caused by uploadmediarequest"}
            << "媒体文件无效，无法发送";
        QTest::newRow("file reference")
            << "FILE_REFERENCE_EXPIRED"
            << "upload.getFile" << QStringList{"file reference expired"} << "文件引用已过期，请重试";
        // CHANNEL_PRIVATE appears here and in the next row with different sentences, one for
        // loading history and one for marking as read. Dropping the "caused by" suffix from the
        // text would take away what separates the two.
        QTest::newRow("history") << "CHANNEL_PRIVATE"
                                 << "messages.getHistory"
                                 << QStringList{"caused by gethistoryrequest", "channel_private"}
                                 << "加载聊天记录失败，请刷新后重试";
        QTest::newRow("read ack") << "CHANNEL_PRIVATE"
                                  << "channels.readHistory"
                                  << QStringList{"readhistoryrequest", "channel_private"}
                                  << "标记已读失败，请刷新后重试";
        // The empty last column means only the text is pinned for this row; what the operator sees
        // is left open, as it is for the four rows that follow.
        QTest::newRow("not a member")
            << "USER_NOT_PARTICIPANT"
            << "channels.leaveChannel" << QStringList{"user_not_participant", "target user is not a member"}
            << "";
        QTest::newRow("peer flood") << "PEER_FLOOD" << send
                                    << QStringList{"peer_flood", "peerflooderror", "too many requests"} << "";
        QTest::newRow("restricted") << "USER_RESTRICTED"
                                    << "channels.createChannel"
                                    << QStringList{"user restricted", "your account is limited", "spam"}
                                    << "";
        QTest::newRow("privacy") << "USER_PRIVACY_RESTRICTED" << send
                                 << QStringList{"user_privacy_restricted", "userprivacyrestricted", "privacy"}
                                 << "";
        QTest::newRow("blocked") << "USER_IS_BLOCKED" << send
                                 << QStringList{"user_is_blocked", "userisblocked"} << "";
        QTest::newRow("write forbidden")
            << "CHAT_WRITE_FORBIDDEN" << send << QStringList{"chat_write_forbidden", "can't write"}
            << "权限不足，操作失败";
        // The needle is just "timeout", which the error name already supplies, and the expected
        // sentence is the one for a lost connection, shared with the next row.
        QTest::newRow("bot too slow") << "BOT_RESPONSE_TIMEOUT"
                                      << "messages.getBotCallbackAnswer" << QStringList{"timeout"}
                                      << "连接 Telegram 超时，请检查监听号代理/网络";
        // Written in mixed case on purpose of the lookup: from_name raises names to upper case, so
        // this reaches the TIMEOUT entry.
        QTest::newRow("telegram timed out")
            << "Timeout" << send << QStringList{"timed out"} << "连接 Telegram 超时，请检查监听号代理/网络";
    }
    void described_errors() {
        QFETCH(QString, message);
        QFETCH(QString, request);
        QFETCH(QStringList, needles);
        QFETCH(QString, shown);
        // No code is passed here, so the error gets its usual one from the catalogue.
        const TelegramError error = TelegramError::from_name(message, request);
        const QString lowered = error.text().toLower();
        for (const QString &needle : needles)
            QVERIFY2(lowered.contains(needle),
                     qPrintable(QString("'%1' not in: %2").arg(needle, error.text())));
        // Holds for every row, including those without an expected sentence: a name that fell back
        // to the generic form fails here even if its needles happened to match.
        QVERIFY(error.is_catalogued());
        if (!shown.isEmpty())
            QCOMPARE(simplify_error_text(error), shown);
    }

    // Each description belongs to the errors it describes and to no other, so that no error is shown
    // with another one's sentence.
    void descriptions_appear_only_where_they_belong_data() {
        // An empty owners list means that no catalogued error may contain the phrase at all.
        QTest::addColumn<QString>("needle");
        QTest::addColumn<QStringList>("owners");
        // Some phrases contain others, and the owners must reflect that. "user is deactivated"
        // belongs to both deactivation errors, the longer "user is deactivated ban" to one, and
        // "user deactivated" only to INPUT_USER_DEACTIVATED, because the other two have "is" in
        // between and their names use underscores. Likewise "timeout" also matches
        // BOT_RESPONSE_TIMEOUT, but "timed out" does not.
        const QList<QPair<QString, QStringList>> rows = {
            {"authorization key (session file) was used under two different ip addresses",
             {"AUTH_KEY_DUPLICATED"}},
            {"auth key duplicated", {"AUTH_KEY_DUPLICATED"}},
            {"database is locked", {}},
            {"invalid object id for a chat", {"CHAT_ID_INVALID"}},
            {"make sure to pass the right types", {"CHAT_ID_INVALID", "USER_ID_INVALID", "CHANNEL_INVALID"}},
            {"frozen_method_invalid", {"FROZEN_METHOD_INVALID"}},
            {"could not find the input entity", {}},
            {"cannot cast nonetype", {}},
            {"bots cannot start conversations", {"PEER_ID_INVALID"}},
            {"user is deactivated", {"USER_DEACTIVATED", "USER_DEACTIVATED_BAN"}},
            {"user is deactivated ban", {"USER_DEACTIVATED_BAN"}},
            {"user deactivated", {"INPUT_USER_DEACTIVATED"}},
            {"session password needed", {"SESSION_PASSWORD_NEEDED"}},
            {"phone code invalid", {"PHONE_CODE_INVALID"}},
            {"phone code expired", {"PHONE_CODE_EXPIRED"}},
            {"password hash invalid", {"PASSWORD_HASH_INVALID"}},
            {"nobody is using this username", {"USERNAME_INVALID"}},
            {"username is unacceptable", {"USERNAME_INVALID"}},
            {"username_invalid", {"USERNAME_INVALID"}},
            {"username_occupied", {"USERNAME_OCCUPIED"}},
            {"username not occupied", {"USERNAME_NOT_OCCUPIED"}},
            {"invite hash invalid", {"INVITE_HASH_INVALID"}},
            {"invite request sent", {"INVITE_REQUEST_SENT"}},
            {"media invalid", {"MEDIA_INVALID"}},
            {"file reference expired", {"FILE_REFERENCE_EXPIRED"}},
            {"entity-resolution", {}},
            {"timed out", {"TIMEOUT"}},
            {"timeout", {"TIMEOUT", "BOT_RESPONSE_TIMEOUT"}},
            {"wait of", {"FLOOD_WAIT", "FLOOD_PREMIUM_WAIT", "FLOOD_TEST_PHONE_WAIT", "SLOWMODE_WAIT"}},
            {"not a member", {"USER_NOT_PARTICIPANT"}},
            {"account is limited", {"USER_RESTRICTED"}},
            {"user restricted", {"USER_RESTRICTED"}},
            {"too many requests", {"PEER_FLOOD"}},
            {"no user has", {}},
            {"cannot find any entity", {}},
        };
        // The phrase doubles as the row name, so a failure report says at once which phrase went
        // astray.
        for (const auto &[needle, owners] : rows)
            QTest::newRow(qPrintable(needle)) << needle << owners;
    }
    void descriptions_appear_only_where_they_belong() {
        QFETCH(QString, needle);
        QFETCH(QStringList, owners);
        for (const QString &name : tg::catalogued_error_names()) {
            // One fixed request is used for the whole catalogue. Its suffix, "(caused by
            // SendMessageRequest)", is part of every text searched, so a phrase that matched
            // inside it would show up as unexpected everywhere.
            const TelegramError error = TelegramError::from_name(as_sent(name), "messages.sendMessage");
            const bool has = error.text().toLower().contains(needle);
            // The comparison works in both directions: an owner that lost its phrase fails as
            // "missing", and any other error that gained it fails as "unexpected".
            QVERIFY2(
                has == owners.contains(name),
                qPrintable(QString("%1 '%2': %3").arg(has ? "unexpected" : "missing", needle, error.text())));
        }
    }

    void every_catalogued_text_names_error_kind_and_request() {
        const QStringList names = tg::catalogued_error_names();
        // Without a lower bound, an empty or badly cut catalogue would let the loop below pass
        // with little or nothing checked.
        QVERIFY(names.size() > 50);
        // A set drops repeats, so equal sizes mean that no name is listed twice.
        QCOMPARE(QSet<QString>(names.begin(), names.end()).size(), names.size());
        for (const QString &name : names) {
            const TelegramError error = TelegramError::from_name(as_sent(name), "messages.deleteHistory");
            const QString lowered = error.text().toLower();
            // The name must survive the round trip: FLOOD_WAIT is sent as FLOOD_WAIT_7 and has to
            // come back without the number.
            QCOMPARE(error.telegram_name(), name);
            QVERIFY2(lowered.contains(name.toLower()), qPrintable(error.text()));
            QVERIFY2(lowered.contains(error.kind().toLower()), qPrintable(error.text()));
            QVERIFY2(error.kind().endsWith("Error") && !error.kind().contains('_'), qPrintable(error.kind()));
            QVERIFY2(lowered.endsWith("(caused by deletehistoryrequest)"), qPrintable(error.text()));
            // "RPCError" opens the generic form used for unknown names, so a catalogued error that
            // starts with it has lost its own description.
            QVERIFY2(!lowered.startsWith("rpcerror"), qPrintable(error.text()));
            // Only a flood wait may say both words: the rule behind them reads every digit as seconds.
            const bool flood = lowered.contains("flood") && lowered.contains("wait");
            // Checked as an equality, so it catches both a flood wait whose text lacks one of the
            // words and another error whose text has both by accident.
            QCOMPARE(flood, error.is_flood_wait());
            // With the number 7 from as_sent, the digits of the whole text must be exactly "7". A
            // code such as 420 printed in the text would spoil the seconds.
            if (flood)
                QCOMPARE(digits_of(error.text()), QString::number(error.seconds()));
        }
    }

    void flood_waits_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("seconds");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << "FLOOD_WAIT_30" << 30 << "FLOOD_WAIT"
                               << "FloodWaitError"
                               << "操作过快，请等待 30 秒";
        QTest::newRow("long") << "FLOOD_WAIT_86400" << 86400 << "FLOOD_WAIT"
                              << "FloodWaitError"
                              << "操作过快，请等待 86400 秒";
        QTest::newRow("premium") << "FLOOD_PREMIUM_WAIT_5" << 5 << "FLOOD_PREMIUM_WAIT"
                                 << "FloodPremiumWaitError"
                                 << "操作过快，请等待 5 秒";
        QTest::newRow("test phone") << "FLOOD_TEST_PHONE_WAIT_12" << 12 << "FLOOD_TEST_PHONE_WAIT"
                                    << "FloodTestPhoneWaitError"
                                    << "操作过快，请等待 12 秒";
        // FLOOD_SOMETHING_WAIT is not among the owners of "wait of" above, so it stands for a name
        // outside the catalogue. It must still be treated as a flood wait, with its kind built
        // from the words of the name.
        QTest::newRow("unknown variant") << "FLOOD_SOMETHING_WAIT_9" << 9 << "FLOOD_SOMETHING_WAIT"
                                         << "FloodSomethingWaitError"
                                         << "操作过快，请等待 9 秒";
        // A missing number counts as 0 seconds. The text then holds no digits, and the operator is
        // told to try again later rather than to wait 0 seconds.
        QTest::newRow("no number") << "FLOOD_WAIT" << 0 << "FLOOD_WAIT"
                                   << "FloodWaitError"
                                   << "操作过快，请稍后重试";
    }
    void flood_waits() {
        QFETCH(QString, message);
        QFETCH(int, seconds);
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(QString, shown);
        // The code (420) and a request with digits in its name must not add to the seconds.
        const TelegramError error = TelegramError::from_rpc(420, message, "upload.saveBigFilePart2");
        QVERIFY(error.is_flood_wait());
        QCOMPARE(error.seconds(), seconds);
        QCOMPARE(error.telegram_name(), name);
        QCOMPARE(error.kind(), kind);
        // The code stays available as a field even though the text must not show it.
        QCOMPARE(error.code(), 420);
        // With 0 seconds the exact sentence does not apply; the check for "wait of" below still
        // does, since that phrase marks the text as a wait.
        if (seconds)
            QVERIFY2(error.text().contains(QString("A wait of %1 seconds is required").arg(seconds)),
                     qPrintable(error.text()));
        QVERIFY(error.text().toLower().contains("wait of"));
        QCOMPARE(digits_of(error.text()), seconds ? QString::number(seconds) : QString());
        QCOMPARE(simplify_error_text(error), shown);
    }

    // Slow mode shares the wait sentence and the seconds with flood waits, but its text must not
    // contain "flood", or the rule for flood waits would claim it.
    void slow_mode_is_a_wait_but_not_a_flood() {
        const TelegramError error = TelegramError::from_rpc(420, "SLOWMODE_WAIT_15", "messages.sendMessage");
        QCOMPARE(error.seconds(), 15);
        QVERIFY(!error.is_flood_wait());
        // The capital M does not follow from the name, since joining the words of SLOWMODE_WAIT
        // would give "Slowmode". The kind needs its own spelling for this error.
        QCOMPARE(error.kind(), QString("SlowModeWaitError"));
        QVERIFY(error.text().contains("A wait of 15 seconds is required"));
        QVERIFY(!error.text().toLower().contains("flood"));
    }

    void request_names_data() {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("name");
        QTest::newRow("history") << "messages.getHistory"
                                 << "GetHistoryRequest";
        QTest::newRow("read") << "messages.readHistory"
                              << "ReadHistoryRequest";
        QTest::newRow("channel read") << "channels.readHistory"
                                      << "ReadHistoryRequest";
        QTest::newRow("delete") << "messages.deleteHistory"
                                << "DeleteHistoryRequest";
        QTest::newRow("username") << "account.updateUsername"
                                  << "UpdateUsernameRequest";
        QTest::newRow("upload media") << "messages.uploadMedia"
                                      << "UploadMediaRequest";
        // Without a dot the whole method is the name: the first letter is raised and the inner
        // capitals are kept.
        QTest::newRow("no namespace") << "invokeWithLayer"
                                      << "InvokeWithLayerRequest";
        QTest::newRow("underscores") << "help.get_config"
                                     << "GetConfigRequest";
        // Digits are dropped because the name ends up in the error text, where the flood rule
        // would count them as seconds.
        QTest::newRow("digits left out") << "test.useError2Times"
                                         << "UseErrorTimesRequest";
        // A name already ending in Request must pass through unchanged, without a second suffix.
        QTest::newRow("already class style") << "GetHistoryRequest"
                                             << "GetHistoryRequest";
        QTest::newRow("none") << ""
                              << "";
    }
    void request_names() {
        QFETCH(QString, method);
        QFETCH(QString, name);
        QCOMPARE(TelegramError::request_class_name(method), name);
        const TelegramError error = TelegramError::from_rpc(400, "PEER_ID_INVALID", method);
        QCOMPARE(error.request(), name);
        // The full method is kept beside the short name, as the namespace cannot be recovered from
        // GetHistoryRequest.
        QCOMPARE(error.request_method(), method);
        // An error without a request has no "caused by" part at all, rather than an empty one.
        QCOMPARE(error.text().contains("caused by"), !name.isEmpty());
        if (!name.isEmpty())
            QVERIFY(error.text().endsWith(QString(" (caused by %1)").arg(name)));
    }

    // A name outside the catalogue shows its code and raw message, and its kind is still derived
    // from the words, so SOME_NEW_THING gives SomeNewThingError.
    void unknown_names_take_the_generic_form() {
        const TelegramError error = TelegramError::from_rpc(400, "SOME_NEW_THING", "messages.sendMessage");
        QCOMPARE(error.text(), QString("RPCError 400: SOME_NEW_THING (caused by SendMessageRequest)"));
        QVERIFY(!error.is_catalogued());
        QCOMPARE(error.kind(), QString("SomeNewThingError"));
        QCOMPARE(simplify_error_text(error), QString("Telegram 返回异常，请重试"));

        // The number is taken out of the middle and the rest joined again, while the text keeps
        // the message as received. The 2 is a value but not a wait, so seconds() stays 0.
        const TelegramError numbered = TelegramError::from_rpc(500, "INTERDC_2_CALL_ERROR");
        QCOMPARE(numbered.telegram_name(), QString("INTERDC_CALL_ERROR"));
        QCOMPARE(numbered.value(), std::optional<qint64>(2));
        QCOMPARE(numbered.seconds(), 0);
        QCOMPARE(numbered.text(), QString("RPCError 500: INTERDC_2_CALL_ERROR"));

        // A hostile answer cannot make an endless text.
        const TelegramError huge = TelegramError::from_rpc(400, QString(100000, 'A'));
        QVERIFY(huge.text().size() < 400);
    }

    void numbers_in_names_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("name");
        QTest::addColumn<qint64>("value");
        QTest::addColumn<bool>("migrate");
        QTest::addColumn<QString>("phrase");
        QTest::newRow("phone migrate") << "PHONE_MIGRATE_4"
                                       << "PHONE_MIGRATE" << qint64(4) << true << "served by data centre 4";
        QTest::newRow("user migrate") << "USER_MIGRATE_5"
                                      << "USER_MIGRATE" << qint64(5) << true << "data centre 5";
        // Here the number sits between words: 17 is removed to find FILE_PART_MISSING and then put
        // into the description.
        QTest::newRow("number inside")
            << "FILE_PART_17_MISSING"
            << "FILE_PART_MISSING" << qint64(17) << false << "part 17 of the file is missing";
        QTest::newRow("lower case") << "flood_wait_3"
                                    << "FLOOD_WAIT" << qint64(3) << false << "a wait of 3 seconds";
    }
    void numbers_in_names() {
        QFETCH(QString, message);
        QFETCH(QString, name);
        QFETCH(qint64, value);
        QFETCH(bool, migrate);
        QFETCH(QString, phrase);
        const TelegramError error = TelegramError::from_name(message);
        QCOMPARE(error.telegram_name(), name);
        // Unlike telegram_name(), rpc_message() keeps the number; only the case changes, so
        // "flood_wait_3" becomes FLOOD_WAIT_3.
        QCOMPARE(error.rpc_message(), message.toUpper());
        QCOMPARE(error.value(), std::optional<qint64>(value));
        QCOMPARE(error.is_migrate(), migrate);
        // The phrase contains the number, which proves that the placeholder in the description was
        // filled in.
        QVERIFY2(error.text().toLower().contains(phrase), qPrintable(error.text()));
    }

    void usual_codes_come_from_the_catalogue() {
        QCOMPARE(TelegramError::from_name("PEER_FLOOD").code(), 400);
        QCOMPARE(TelegramError::from_name("FLOOD_WAIT_3").code(), 420);
        QCOMPARE(TelegramError::from_name("SESSION_PASSWORD_NEEDED").code(), 401);
        QCOMPARE(TelegramError::from_name("PHONE_MIGRATE_2").code(), 303);
        // A name the catalogue does not hold falls back to 400.
        QCOMPARE(TelegramError::from_name("NOT_IN_THE_BOOK").code(), 400);
        // A leading digit goes too, and the letters after it form a word of their own: 2FA becomes
        // Fa.
        QCOMPARE(TelegramError::kind_name_for("2FA_CONFIRM_WAIT"), QString("FaConfirmWaitError"));
    }

    // Callers may catch the base class and still get the full result: what() carries the Telegram
    // name, and simplify_error_text finds the same sentence through an AppError reference as it
    // does for the TelegramError itself. If the types were unrelated, the exception would leave
    // this slot uncaught.
    void errors_are_app_errors() {
        try {
            throw TelegramError::from_name("PHONE_CODE_INVALID", "auth.signIn");
        } catch (const AppError &error) {
            QVERIFY(QString::fromUtf8(error.what()).contains("PHONE_CODE_INVALID"));
            QCOMPARE(simplify_error_text(error), QString("验证码错误"));
        }
    }
};

// Supplies a main() that runs the slots without a GUI application. The include after it brings in
// the moc output, which a Q_OBJECT class defined in a .cpp file needs, and it has to follow the
// class.
QTEST_GUILESS_MAIN(TestTelegramErrors)
#include "test_telegram_errors.moc"
