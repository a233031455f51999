/*
 * Checks the parsing that decides whom a review item is addressed to and which text sums it up.
 * The functions are static members of Storage, so no database or fixture is involved. Username
 * parsing is the narrowest step; target parsing also accepts user ids and finds either kind inside
 * longer text, and the extraction and dedupe helpers apply the same rules to many candidates.
 * Throughout the tables an empty expected string means that the input is refused.
 */
#include "storage/storage.h"

#include <QtTest>

class TestReviewTargets : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Accepted spellings all reduce to an at sign plus the name, so that links, deep links and
    // bare names can be compared as one target.
    void normalize_username_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("short link") << "https://t.me/alice_01"
                                    << "@alice_01";
        QTest::newRow("long link with query") << "http://telegram.me/alice_01?start=1"
                                              << "@alice_01";
        QTest::newRow("link without scheme, trailing slash") << "t.me/alice_01/"
                                                             << "@alice_01";
        QTest::newRow("link with fragment") << "https://t.me/alice_01#top"
                                            << "@alice_01";
        QTest::newRow("deep link") << "tg://resolve?domain=alice_01&start=x"
                                   << "@alice_01";
        QTest::newRow("deep link inside text") << "tg://resolve?domain=alice_01"
                                               << "@alice_01";
        QTest::newRow("at name") << "@alice_01"
                                 << "@alice_01";
        // The letters keep their case here. Treating Alice_01 and alice_01 as one person is left
        // to the code that removes duplicates.
        QTest::newRow("bare name, padded, case kept") << "  Alice_01  "
                                                      << "@Alice_01";
        // joinchat, share and addstickers would pass as usernames by length and letters, so these
        // link paths have to be refused by name.
        QTest::newRow("joinchat link") << "https://t.me/joinchat/AAAAAEx"
                                       << "";
        QTest::newRow("invite link") << "https://t.me/+AbCdEf123"
                                     << "";
        QTest::newRow("share link") << "https://t.me/share/url?url=x"
                                    << "";
        QTest::newRow("sticker link") << "https://t.me/addstickers/pack"
                                      << "";
        // Four characters are too few and the thirty-three of the next row are too many.
        QTest::newRow("four letters") << "@abcd"
                                      << "";
        QTest::newRow("thirty-three letters") << "@a23456789012345678901234567890123"
                                              << "";
        QTest::newRow("bot name") << "@helper_bot"
                                  << "";
        // The bot ending is recognised in any case and without an underscore before it.
        QTest::newRow("BOT name") << "https://t.me/HELPERBOT"
                                  << "";
        QTest::newRow("starts with a digit") << "1alice"
                                             << "";
        QTest::newRow("two at signs") << "@@alice_01"
                                      << "";
        QTest::newRow("empty") << "   "
                               << "";
        // A user id is not a username. The same input is accepted by normalize_review_target,
        // tested below.
        QTest::newRow("user id") << "User:123456"
                                 << "";
    }

    void normalize_username() {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(Storage::normalize_review_username(input), expected);
    }

    // A target comes out in one of three forms: @name, User:id or bare digits.
    void normalize_target_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("username first") << "https://t.me/alice_01"
                                        << "@alice_01";
        // PeerUser and User are two spellings of one type and share the User: form, so they cannot
        // produce two targets for one person.
        QTest::newRow("PeerUser typed") << "PeerUser: 123456"
                                        << "User:123456";
        QTest::newRow("User typed") << "User:1234567"
                                    << "User:1234567";
        QTest::newRow("typed, any case and spacing") << "user : 99999"
                                                     << "User:99999";
        // Four digits are too few, while the row above shows that five are enough. The same limit
        // applies to the id parameter and to bare digits below.
        QTest::newRow("typed, too short") << "User:1234"
                                          << "";
        QTest::newRow("tg user link") << "tg://user?id=123456789"
                                      << "User:123456789";
        QTest::newRow("uid param") << "uid=123456"
                                   << "User:123456";
        QTest::newRow("user_id param in text") << "客户 user_id: 7654321"
                                               << "User:7654321";
        // The parameter name is enough, whatever host the link points to.
        QTest::newRow("target query param") << "https://example.com/?target=123456"
                                            << "User:123456";
        QTest::newRow("id param") << "ref;id=55555"
                                  << "User:55555";
        QTest::newRow("id param, four digits") << "id=1234"
                                               << "";
        QTest::newRow("username param") << "username=carol_99"
                                        << "@carol_99";
        QTest::newRow("domain param of a bot, then nothing") << "domain=helper_bot"
                                                             << "";
        QTest::newRow("mention in text") << "contact @real_user please"
                                         << "@real_user";
        // Only the first mention is considered. As it is a bot, the result is empty and @real_user
        // is not tried, whereas extract_usernames skips bots and carries on.
        QTest::newRow("first mention is a bot") << "contact @helper_bot or @real_user"
                                                << "";
        // An at sign directly after a word character looks like a mail address, not a mention.
        QTest::newRow("mention inside a word") << "mail a@alice_01"
                                               << "";
        // Bare digits come back without the User: prefix, unlike ids that were typed or named by a
        // parameter.
        QTest::newRow("bare digits") << " 12345 "
                                     << "12345";
        // This value is above the largest signed 64-bit integer, so ids must be handled as text;
        // converting to qint64 would fail here.
        QTest::newRow("twenty digits") << "12345678901234567890"
                                       << "12345678901234567890";
        QTest::newRow("four digits") << "1234"
                                     << "";
        QTest::newRow("twenty-one digits") << "123456789012345678901"
                                           << "";
        // Digits without a type or parameter name count only when they are the entire input, so an
        // order number is not taken for a user.
        QTest::newRow("digits inside text") << "order 123456"
                                            << "";
    }

    void normalize_target() {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(Storage::normalize_review_target(input), expected);
    }

    void extract_usernames_keeps_order_and_drops_lookalikes() {
        const QString text =
            "hi @alice_01, @Alice_01 again, @helper_bot, a@bob_smith, @@dup_name, @abc, @carol_99 "
            "https://t.me/+x";
        // Dropped on the way are the second spelling of alice_01, the bot, the mail-like
        // a@bob_smith, the doubled at sign, the three-letter name and the invite link.
        QCOMPARE(Storage::extract_usernames(text), (QStringList{"@alice_01", "@carol_99"}));
        // Works on a ready list. The first of two equal targets wins after normalising: the link
        // gives @dave_x, so @Dave_X is a repeat, and the empty and too short entries vanish.
        QCOMPARE(Storage::_dedupe_usernames(
                     {"User:123456", "user:123456", "https://t.me/dave_x", "@Dave_X", "", "@x"}),
                 (QStringList{"User:123456", "@dave_x"}));
    }

    // A line labelled as content supplies the summary; failing that, the last usable line does.
    // Either way the result is trimmed and limited to 120 characters.
    void content_summary_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("full-width colon label") << "用户: 张三\n内容：需要 帮助\n尾行"
                                                << "需要 帮助";
        QTest::newRow("english label, any case") << "CONTENT: hello world\nlast"
                                                 << "hello world";
        // A label followed only by spaces does not end the search, so the next content line is
        // used.
        QTest::newRow("empty label skipped") << "内容:   \n本次收取的内容：abc\nlast"
                                             << "abc";
        QTest::newRow("line containing the word") << "项目内容：苹果\nlast"
                                                  << "苹果";
        // The value starts after the first colon, be it full-width or plain, and later colons stay
        // part of it: "a:b" is kept whole.
        QTest::newRow("first colon of either kind") << "项目内容：a:b\nlast"
                                                    << "a:b";
        // A link is no description of what was asked, so the line is passed over although its
        // label contains the content word.
        QTest::newRow("link lines skipped") << "链接内容: https://t.me/x\n最后一行"
                                            << "最后一行";
        QTest::newRow("short host skipped") << "链接内容: t.me/x\n最后一行"
                                            << "最后一行";
        // The label in front decides. This line belongs to the username label, even though a
        // content label appears in its value.
        QTest::newRow("labelled lines skipped") << "用户名: 内容:abc\nlast"
                                                << "last";
        QTest::newRow("no labelled line") << "first\n  second line  \n\n"
                                          << "second line";
        // A lone carriage return also ends a line; otherwise the label would not be found at a
        // line start.
        QTest::newRow("carriage returns") << "a\r内容：b"
                                          << "b";
        QTest::newRow("blank") << "  \n \r "
                               << "";
        QTest::newRow("long last line") << QString(130, 'x') << QString(120, 'x');
        // There are 119 letters and two emoji, 121 characters in all, so one emoji is dropped. An
        // emoji takes two QChars, and cutting at 120 QChars would have split the first one in
        // half.
        QTest::newRow("cut counts characters, not halves")
            << QString(119, 'a') + "\U0001F600\U0001F600" << QString(119, 'a') + "\U0001F600";
        QTest::newRow("long labelled value") << "内容：" + QString(200, 'y') << QString(120, 'y');
    }

    void content_summary() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(Storage::extract_review_content_summary(text), expected);
    }
};

QTEST_GUILESS_MAIN(TestReviewTargets)
#include "test_review_targets.moc"
