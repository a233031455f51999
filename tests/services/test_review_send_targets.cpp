#include "services/review_targets.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

// A captured bot post in its stored form: the message with one row of buttons.
QString post_json(const QString &text, const QJsonArray &buttons) {
    QJsonObject row{{"_", "KeyboardButtonRow"}, {"buttons", buttons}};
    QJsonObject markup{{"_", "ReplyInlineMarkup"}, {"rows", QJsonArray{row}}};
    // With no buttons the markup is still written, holding one row with an empty button list, so
    // posts that carry only text have the same shape as the others.
    QJsonObject message{{"_", "Message"}, {"id", 77}, {"message", text}, {"reply_markup", markup}};
    return QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
}

QJsonObject url_button(const QString &label, const QString &url) {
    return {{"_", "KeyboardButtonUrl"}, {"text", label}, {"url", url}};
}

QJsonArray bytes_of(const QByteArray &text) {
    QJsonArray array;
    // Going through quint8 keeps bytes above 127 positive: 0xE5 is stored as 229, not as -27 where
    // char is signed.
    for (const char c : text)
        array.append(int(quint8(c)));
    return array;
}

}  // namespace

class TestReviewSendTargets : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void candidates_data() {
        QTest::addColumn<QString>("raw_json");
        QTest::addColumn<QString>("text_content");
        QTest::addColumn<QString>("source_text");
        QTest::addColumn<QString>("own_target");
        QTest::addColumn<bool>("user_ids_enabled");
        QTest::addColumn<QStringList>("expected");

        const QString link_post =
            post_json("新订单", {url_button(QStringLiteral("私聊客户"), "tg://user?id=123456789")});
        QTest::newRow("the item's own target comes first, then the button's user link")
            << link_post << "" << "" << "@alice_cust" << true << QStringList{"@alice_cust", "User:123456789"};
        QTest::newRow("user ids disabled keep only the username")
            << link_post << "" << "" << "@alice_cust" << false << QStringList{"@alice_cust"};
        QTest::newRow("a button without a private keyword gives nothing")
            << post_json("新订单", {url_button(QStringLiteral("查看详情"), "tg://user?id=123456789")}) << ""
            << "" << "@alice_cust" << true << QStringList{"@alice_cust"};
        QTest::newRow("uid parameter wins over the rest of the url")
            << post_json("x", {url_button("Contact", "https://example.org/open?uid=5551234&username=bob_buyer")})
            << "" << "" << "@alice_cust" << true << QStringList{"@alice_cust", "User:5551234"};
        QTest::newRow("an english label is never taken for a username")
            << post_json("x", {url_button("Message", "https://example.org/help")}) << "" << "" << "@alice_cust"
            << true << QStringList{"@alice_cust"};
        QTest::newRow("a label naming the customer counts")
            << post_json("x", {url_button(QStringLiteral("私聊 @frank_cust"), "https://example.org/help")}) << ""
            << "" << "" << true << QStringList{"@frank_cust"};
        QTest::newRow("username parameter without ids")
            << post_json("x", {url_button(QStringLiteral("联系TA"), "https://example.org/open?username=bob_buyer")})
            << "" << "" << "" << true << QStringList{"@bob_buyer"};
        QTest::newRow("callback data as bytes is decoded")
            << post_json("x", {QJsonObject{{"_", "KeyboardButtonCallback"}, {"text", "PM"},
                                           {"data", bytes_of("act;user_id=6667778")}}})
            << "" << "" << "@alice_cust" << true << QStringList{"@alice_cust", "User:6667778"};
        QTest::newRow("buttons in the order of the message")
            << post_json("x", {url_button(QStringLiteral("私聊A"), "tg://user?id=111111111"),
                               url_button(QStringLiteral("私聊B"), "tg://user?id=222222222")})
            << "" << "" << "" << true << QStringList{"User:111111111", "User:222222222"};
        QTest::newRow("only lines naming a customer give usernames")
            << post_json("", {}) << QStringLiteral("拦截触发\r客户: @carol_xx\n其他 @dave_yy") << "" << ""
            << true << QStringList{"@carol_xx"};
        QTest::newRow("message text is the trigger when text_content is empty")
            << post_json(QStringLiteral("用户 @erin_zz"), {}) << "" << "" << "" << true << QStringList{"@erin_zz"};
        QTest::newRow("bad json gives nothing from the capture")
            << "{not json" << "" << "" << "@alice_cust" << true << QStringList{"@alice_cust"};
        QTest::newRow("own target, then the source text's id parameter, de-duplicated")
            << "" << "" << "target=987654321" << "User:987654321" << true << QStringList{"User:987654321"};
        QTest::newRow("duplicates compare in lower case")
            << "" << "" << "@Alice_Cust" << "@alice_cust" << true << QStringList{"@alice_cust"};
        QTest::newRow("nothing at all") << "" << "" << "" << "" << true << QStringList{};
    }

    void candidates() {
        QFETCH(QString, raw_json);
        QFETCH(QString, text_content);
        QFETCH(QString, source_text);
        QFETCH(QString, own_target);
        QFETCH(bool, user_ids_enabled);
        QFETCH(QStringList, expected);

        ReviewItem item;
        item.username = own_target;
        item.source_text = source_text;
        // Stays empty when both capture columns are empty, which keeps "no capture" apart from a
        // capture with blank fields.
        std::optional<CapturedMessage> capture;
        if (!raw_json.isEmpty() || !text_content.isEmpty()) {
            capture = CapturedMessage();
            capture->raw_json = raw_json;
            capture->text_content = text_content;
        }
        QCOMPARE(review_targets::candidates(item, capture, user_ids_enabled), expected);
    }

    void error_readings_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("resolution");
        QTest::addColumn<bool>("bidirectional");
        QTest::newRow("unknown username") << "No user has \"ghost\" as username" << true << false;
        QTest::newRow("own lookup failure") << QStringLiteral("无法定位会话对象：@ghost") << true << false;
        // The text matches both readings on purpose: the wait must win, otherwise a throttled
        // account would be taken for a bad target.
        QTest::newRow("flood wait is never a resolution error")
            << "A wait of 30 seconds is required; could not find the input entity" << false << true;
        QTest::newRow("peer flood") << "PEER_FLOOD (caused by SendMessageRequest)" << false << true;
        QTest::newRow("privacy") << "USER_PRIVACY_RESTRICTED" << false << true;
        QTest::newRow("a plain network failure") << "Connection reset by peer" << false << false;
    }

    void error_readings() {
        QFETCH(QString, message);
        QFETCH(bool, resolution);
        QFETCH(bool, bidirectional);
        QCOMPARE(review_targets::is_target_resolution_error(message), resolution);
        // The two other arguments are left empty so that the verdict rests on the message alone.
        QCOMPARE(review_targets::calls_for_bidirectional_check(message, QString(), QString()), bidirectional);
    }

    void user_id_targets() {
        QString id;
        // The PeerUser prefix and the space after the colon are accepted, and only the digits
        // reach the output argument.
        QVERIFY(review_targets::is_user_id_target("PeerUser: 1234567", &id));
        QCOMPARE(id, QStringLiteral("1234567"));
        QVERIFY(!review_targets::is_user_id_target("User:1234"));          // too short to be an id
        QVERIFY(!review_targets::is_user_id_target("see User:1234567"));   // only the whole text counts
    }
};

QTEST_MAIN(TestReviewSendTargets)
#include "test_review_send_targets.moc"
