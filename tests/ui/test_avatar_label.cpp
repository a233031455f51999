/*
 * Checks how an avatar gets its initials, its colour and its picture. Initials come from the title
 * and the colour from a separate seed, both through plain functions. A picture is decoded in the
 * background, so a label shows initials first and swaps when the decode lands, unless a cached
 * copy can be used at once. Tests of the label therefore check the state right after refresh() and
 * again once the event loop has run.
 */
#include "ui/widgets/avatar_label.h"

#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

class TestAvatarLabel : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void builds_initials_data() {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("initials");
        QTest::newRow("empty") << ""
                               << "?";
        QTest::newRow("blanks") << "   "
                                << "?";
        // A title of one character gives one initial, not two; Latin letters are upper-cased
        // throughout.
        QTest::newRow("one character") << "a"
                                       << "A";
        QTest::newRow("one character with blanks") << "  z "
                                                   << "Z";
        QTest::newRow("two words") << "john smith"
                                   << "JS";
        // An inner underscore separates words just as a blank does, so the first letter of each
        // part is taken.
        QTest::newRow("underscore joined") << "john_smith"
                                           << "JS";
        QTest::newRow("three words take two") << "alpha beta gamma"
                                              << "AB";
        QTest::newRow("one word") << "telegram"
                                  << "TE";
        QTest::newRow("chinese two characters") << "张三"
                                                << "张三";
        QTest::newRow("chinese long name") << "欧阳娜娜"
                                           << "欧阳";
        // With nothing in front of the underscore there is only one word, so its first two
        // characters are used: "_b", upper-cased to "_B".
        QTest::newRow("leading underscore stays one word") << "_bob"
                                                           << "_B";
        // The emoji takes two UTF-16 units in a QString. Cutting by unit would split the pair, so
        // characters have to be counted by code point.
        QTest::newRow("emoji is one character") << "😀"
                                                << "😀";
        QTest::newRow("emoji and word") << "😀 smile"
                                        << "😀S";
    }

    void builds_initials() {
        QFETCH(QString, title);
        QFETCH(QString, initials);
        QCOMPARE(build_initials(title), initials);
    }

    void colours_follow_the_seed() {
        const QStringList palette = {"#5b8def", "#47b1a8", "#f39c5a", "#7e6de8",
                                     "#eb6f92", "#6ab04c", "#9b59b6", "#3498db"};
        // "h" is 104 = 13 * 8: the first colour; code points summed, so "ab" (97 + 98 = 195, 3) is the
        // fourth.
        QCOMPARE(avatar_color(QStringLiteral("h")), palette[0]);
        QCOMPARE(avatar_color(QStringLiteral("ab")), palette[3]);
        // A sum ignores order, so "ba" also gives 195 and, modulo the eight colours, index 3.
        QCOMPARE(avatar_color(QStringLiteral("ba")), palette[3]);
        QCOMPARE(avatar_color(QString()), avatar_color(QStringLiteral("?")));  // 63 -> 7
        QCOMPARE(avatar_color(QString()), palette[7]);
        QCOMPARE(avatar_color(QStringLiteral("未选择账号")), avatar_color(QStringLiteral("未选择账号")));
    }

    void shows_a_picture_or_initials() {
        AvatarLabel label(QStringLiteral("?"), 48, QStringLiteral("?"));
        QCOMPARE(label.size(), QSize(48, 48));
        QCOMPARE(label.objectName(), QStringLiteral("avatarBubble"));
        QCOMPARE(label.text(), QStringLiteral("?"));

        QTemporaryDir dir;
        const QString picture = dir.filePath("a.png");
        // Twice as wide as high, so the square result below shows that the picture is fitted to
        // the label and not shown in its own shape.
        QImage image(80, 40, QImage::Format_RGB32);
        image.fill(Qt::red);
        QVERIFY(image.save(picture));

        // The first load decodes on a worker: initials until the picture arrives.
        label.refresh(QStringLiteral("AB"), QStringLiteral("ab"), picture);
        QVERIFY(!label.showing_image());
        QCOMPARE(label.text(), QStringLiteral("AB"));
        QTRY_VERIFY(label.showing_image());
        QVERIFY(label.text().isEmpty());
        QCOMPARE(label.pixmap().size(), QSize(48, 48));
        QCOMPARE(label.pixmap().toImage().pixelColor(24, 24), QColor(Qt::red));
        // Half of the 48 px side, which makes the square label round.
        QVERIFY(label.styleSheet().contains("border-radius:24px"));

        // The file does not exist, so the old picture must go at once and not linger. The colour
        // follows the seed "ab", although the text is now "CD".
        label.refresh(QStringLiteral("CD"), QStringLiteral("ab"), dir.filePath("missing.png"));
        QVERIFY(!label.showing_image());
        QVERIFY(label.pixmap().isNull());
        QCOMPARE(label.text(), QStringLiteral("CD"));
        QVERIFY(label.styleSheet().contains(avatar_color(QStringLiteral("ab"))));

        // A file that is not a picture leaves the initials.
        QFile junk(dir.filePath("junk.png"));
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write("not an image");
        junk.close();
        label.refresh(QStringLiteral("EF"), QStringLiteral("x"), junk.fileName());
        // A failed decode leaves nothing to wait for, so a fixed pause gives the worker time to
        // finish before the label is checked.
        QTest::qWait(100);
        QVERIFY(!label.showing_image());
        QCOMPARE(label.text(), QStringLiteral("EF"));
    }

    void later_loads_come_from_the_cache_and_stale_decodes_are_dropped() {
        QTemporaryDir dir;
        const QString picture = dir.filePath("b.png");
        QImage image(400, 400, QImage::Format_RGB32);
        image.fill(Qt::green);
        QVERIFY(image.save(picture));

        AvatarLabel first(QStringLiteral("?"), 40, QStringLiteral("?"));
        first.refresh(QStringLiteral("B"), QStringLiteral("b"), picture);
        QTRY_VERIFY(first.showing_image());
        QCOMPARE(first.pixmap().size(), QSize(40, 40));
        QCOMPARE(first.pixmap().toImage().pixelColor(20, 20), QColor(Qt::green));

        // Another label of the same size shows it at once.
        AvatarLabel second(QStringLiteral("?"), 40, QStringLiteral("?"));
        second.refresh(QStringLiteral("B"), QStringLiteral("b"), picture);
        // Checked without running the event loop: only a cached picture can be showing this early.
        QVERIFY(second.showing_image());

        // A label asked for a picture and then for initials keeps the initials when the decode lands.
        AvatarLabel third(QStringLiteral("?"), 30, QStringLiteral("?"));
        QSignalSpy shown(&third, &AvatarLabel::picture_shown);
        // No label has loaded this picture at 30 px yet, so a decode is started and is still
        // pending when the next call replaces the request. The late result must neither change the
        // label nor emit picture_shown.
        third.refresh(QStringLiteral("C"), QStringLiteral("c"), picture);
        third.refresh(QStringLiteral("D"), QStringLiteral("d"));
        QTest::qWait(150);
        QCOMPARE(shown.count(), 0);
        QVERIFY(!third.showing_image());
        QCOMPARE(third.text(), QStringLiteral("D"));

        // A replaced file is decoded anew once its cache entry is dropped.
        image.fill(Qt::blue);
        QVERIFY(image.save(picture));
        // Has to follow the save: the path and size are the same as before, so the entry still
        // holding the green picture could otherwise be served.
        AvatarLabel::forget_cached_picture(picture);
        AvatarLabel fourth(QStringLiteral("?"), 40, QStringLiteral("?"));
        fourth.refresh(QStringLiteral("B"), QStringLiteral("b"), picture);
        // Initials right after refresh() show that the entry is really gone and a new decode is
        // under way.
        QVERIFY(!fourth.showing_image());
        QTRY_VERIFY(fourth.showing_image());
        QCOMPARE(fourth.pixmap().toImage().pixelColor(20, 20), QColor(Qt::blue));
    }
};

QTEST_MAIN(TestAvatarLabel)
#include "test_avatar_label.moc"
