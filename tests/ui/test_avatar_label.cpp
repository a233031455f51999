#include "ui/widgets/avatar_label.h"

#include <QImage>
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
        QTest::newRow("one character") << "a"
                                       << "A";
        QTest::newRow("one character with blanks") << "  z "
                                                   << "Z";
        QTest::newRow("two words") << "john smith"
                                   << "JS";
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
        QTest::newRow("leading underscore stays one word") << "_bob"
                                                           << "_B";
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
        QImage image(80, 40, QImage::Format_RGB32);
        image.fill(Qt::red);
        QVERIFY(image.save(picture));

        label.refresh(QStringLiteral("AB"), QStringLiteral("ab"), picture);
        QVERIFY(label.showing_image());
        QVERIFY(label.text().isEmpty());
        QCOMPARE(label.pixmap().size(), QSize(48, 48));
        QCOMPARE(label.pixmap().toImage().pixelColor(24, 24), QColor(Qt::red));
        QVERIFY(label.styleSheet().contains("border-radius:24px"));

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
        QVERIFY(!label.showing_image());
        QCOMPARE(label.text(), QStringLiteral("EF"));
    }
};

QTEST_MAIN(TestAvatarLabel)
#include "test_avatar_label.moc"
