#include "accounts/spambot_rules.h"
#include "telegram/sim/sim_bots.h"
#include "telegram/sim/sim_state.h"

#include <QDateTime>
#include <QTimeZone>
#include <QtTest>

#include <thread>
#include <vector>

namespace {

const QString NORMAL = QStringLiteral("✅ 正常");
const QString PERMANENT = QStringLiteral("🟡 永久双向");
const QString TEMPORARY = QStringLiteral("🟣 临时双向");

// What the simulated SpamBot says to an account in `language` in the given state.
QString sim_answer(const QString &language, tg::sim::AccountLimit limit, bool blocked, qint64 until = 0) {
    tg::sim::SimState state(QByteArrayLiteral("spambot-rules"));
    tg::sim::SimAccountState account;
    account.language = language;
    account.limit = limit;
    account.limited_until = until;
    account.frozen = blocked;
    state.rules.accounts[1] = account;
    state.now = until > 0 ? until - 3600 : 0;
    return tg::sim::sim_spambot_answer(state, 1);
}

}  // namespace

class TestSpambotRules : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void answers_classify_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("status_text");
        QTest::addColumn<QString>("release_time");

        // A clear all-clear stays clear even though it mentions the terms of service.
        QTest::newRow("good news with terms of service")
            << "Good news, no limits are currently applied to your account. Please keep following the "
               "Telegram Terms of Service."
            << "normal" << NORMAL << "";
        QTest::newRow("limited until a date")
            << "Your account is limited until 25 Dec 2025, 14:30 UTC."
            << "temporary_bidirectional" << TEMPORARY + "｜解封时间：25 Dec 2025, 14:30 UTC"
            << "25 Dec 2025, 14:30 UTC";
        QTest::newRow("limited with 'until' but no date")
            << "Your account is limited. It stays so until our moderators review it."
            << "temporary_bidirectional" << TEMPORARY << "";
        QTest::newRow("appeal hint alone") << "You can submit a complaint if this looks wrong."
                                           << "bidirectional" << PERMANENT << "";
        QTest::newRow("empty") << "  \n "
                               << "unknown"
                               << "状态未知"
                               << "";
        QTest::newRow("unrecognised, short") << "  Hello there  "
                                             << "unknown"
                                             << "Hello there"
                                             << "";
        // Eighty characters, counted as characters: an emoji is one, not two halves.
        const QString emoji = QString::fromUcs4(U"\U0001F600");
        QTest::newRow("unrecognised, long with emoji")
            << emoji.repeated(85) << "unknown" << emoji.repeated(80) << "";
        QTest::newRow("full-width and upper case")
            << "ＧＯＯＤ ＮＥＷＳ，ＮＯ ＬＩＭＩＴＳ ＡＲＥ ＣＵＲＲＥＮＴＬＹ ＡＰＰＬＩＥＤ"
            << "normal" << NORMAL << "";
        QTest::newRow("upper-case limit with full-width date")
            << "YOUR ACCOUNT IS LIMITED UNTIL ２５ ＤＥＣ ２０２５， １４：３０ ＵＴＣ"
            << "temporary_bidirectional" << TEMPORARY + "｜解封时间：25 DEC 2025, 14:30 UTC"
            << "25 DEC 2025, 14:30 UTC";
        QTest::newRow("typographic apostrophe") << "You’re free as a bird!"
                                                << "normal" << NORMAL << "";
        // A weak all-clear loses to a limit wording in the same answer.
        QTest::newRow("not limited, but can't message strangers")
            << "Not limited for groups, but you can't message strangers."
            << "bidirectional" << PERMANENT << "";
        QTest::newRow("Chinese all-clear") << "您的账号没有限制。"
                                           << "normal" << NORMAL << "";

        using tg::sim::AccountLimit;
        const qint64 until =
            QDateTime(QDate(2025, 12, 25), QTime(14, 30), QTimeZone::utc()).toSecsSinceEpoch();
        struct Language {
            const char *code;
            QString release;
        };
        const Language languages[] = {
            {"en", QStringLiteral("25 Dec 2025, 14:30 UTC")},
            {"zh", QStringLiteral("2025年12月25日 14:30 UTC")},
            {"ru", QStringLiteral("25 дек 2025, 14:30 UTC")},
            {"es", QStringLiteral("25 dic 2025, 14:30 UTC")},
        };
        for (const Language &language : languages) {
            const QString code = QString::fromLatin1(language.code);
            QTest::addRow("sim %s free", language.code)
                << sim_answer(code, AccountLimit::None, false) << "normal" << NORMAL << "";
            QTest::addRow("sim %s limited", language.code)
                << sim_answer(code, AccountLimit::Limited, false) << "bidirectional" << PERMANENT << "";
            QTest::addRow("sim %s limited until", language.code)
                << sim_answer(code, AccountLimit::LimitedUntil, false, until) << "temporary_bidirectional"
                << TEMPORARY + "｜解封时间：" + language.release << language.release;
            QTest::addRow("sim %s blocked", language.code)
                << sim_answer(code, AccountLimit::None, true) << "bidirectional" << PERMANENT << "";
        }
    }

    void answers_classify() {
        QFETCH(QString, answer);
        QFETCH(QString, status);
        QFETCH(QString, status_text);
        QFETCH(QString, release_time);

        const SpambotVerdict verdict = classify_spambot_text(answer);
        QCOMPARE(verdict.status, status);
        QCOMPARE(verdict.status_text, status_text);
        QCOMPARE(verdict.release_time, release_time);
        QCOMPARE(verdict.raw_text, answer.trimmed());

        const QVariantMap map = verdict.to_map();
        QCOMPARE(map.value(QStringLiteral("status")).toString(), status);
        QCOMPARE(map.contains(QStringLiteral("release_time")),
                 status == QLatin1String("temporary_bidirectional"));
    }

    void release_times_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("release_time");

        QTest::newRow("day month year, time") << "limited until 25 Dec 2025, 14:30 UTC."
                                              << "25 Dec 2025, 14:30 UTC";
        QTest::newRow("long month name, seconds, GMT") << "until 3 December 2025 09:05:07 GMT then free"
                                                       << "3 December 2025 09:05:07 GMT";
        QTest::newRow("abbreviation with a dot") << "hasta 25 Sept. 2025, 14:30"
                                                 << "25 Sept. 2025, 14:30";
        QTest::newRow("month day year") << "until Dec 25, 2025, 14:30 UTC"
                                        << "Dec 25, 2025, 14:30 UTC";
        QTest::newRow("Chinese date") << "被限制到 2025年12月25日 14:30 UTC。"
                                      << "2025年12月25日 14:30 UTC";
        QTest::newRow("year/month/day") << "lifted 2025/12/25 14:30"
                                        << "2025/12/25 14:30";
        QTest::newRow("year-month-day") << "lifted 2025-12-5 8:05 UTC"
                                        << "2025-12-5 8:05 UTC";
        QTest::newRow("day/month/year") << "lifted 25/12/2025, 14:30"
                                        << "25/12/2025, 14:30";
        QTest::newRow("short year") << "lifted 25-12-25 14:30"
                                    << "25-12-25 14:30";
        QTest::newRow("Cyrillic month, case kept") << "ограничен до 25 ДЕК 2025, 14:30"
                                                   << "25 ДЕК 2025, 14:30";
        QTest::newRow("Turkish month") << "şu tarihe kadar 25 Ağu 2025 14:30"
                                       << "25 Ağu 2025 14:30";
        QTest::newRow("full-width digits and colon") << "until ２５ Dec ２０２５, １４：３０ UTC"
                                                     << "25 Dec 2025, 14:30 UTC";
        QTest::newRow("whitespace runs become one blank") << "until 25  Dec\n2025,\t 14:30"
                                                          << "25 Dec 2025, 14:30";
        // The forms are tried in order: a month name wins over a numeric date earlier in the text.
        QTest::newRow("first form wins") << "25/12/2025 14:30 or 26 Dec 2025 10:00"
                                         << "26 Dec 2025 10:00";
        QTest::newRow("until without a date") << "your account is limited until further notice"
                                              << "";
        QTest::newRow("date without a time") << "limited until 25 Dec 2025"
                                             << "";
        QTest::newRow("not a month word") << "limited until 25 Foo 2025, 14:30"
                                          << "";
        QTest::newRow("empty") << ""
                               << "";
    }

    void release_times() {
        QFETCH(QString, answer);
        QFETCH(QString, release_time);
        QCOMPARE(extract_spambot_release_time(answer), release_time);
    }

    void normalisation_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("normalized");

        QTest::newRow("full-width letters") << "ＧＯＯＤ　ＮＥＷＳ"
                                            << "good news";
        // Full folding: Qt's simple folding leaves these as they are.
        QTest::newRow("sharp s") << "STRAẞE Straße"
                                 << "strasse strasse";
        QTest::newRow("ligature") << "ﬁne"
                                  << "fine";
        QTest::newRow("apostrophes") << "you’re you`re you´re"
                                     << "you're you're you're";
        QTest::newRow("whitespace") << "\t no \n\n limits \u00a0 "
                                    << "no limits";
    }

    void normalisation() {
        QFETCH(QString, text);
        QFETCH(QString, normalized);
        QCOMPARE(spambot_rules::_normalize(text), normalized);
    }

    // The rules are shared by every thread that inspects accounts.
    void classify_from_many_threads() {
        QStringList answers;
        for (const char *language : {"en", "zh", "ru", "es"}) {
            for (int copy = 0; copy < 8; ++copy) {
                answers << sim_answer(QString::fromLatin1(language), tg::sim::AccountLimit::LimitedUntil,
                                      false, 1766673000 + copy * 86400);
            }
        }
        QList<SpambotVerdict> expected;
        for (const QString &answer : answers)
            expected << classify_spambot_text(answer);
        // Plain threads, each writing its own slots, joined before the results are read (a
        // ThreadSanitizer build sees the joins; it cannot see QtConcurrent's own hand-over).
        const QStringList &shared = answers;
        std::vector<SpambotVerdict> parallel(std::size_t(shared.size()));
        constexpr qsizetype thread_count = 4;
        std::vector<std::thread> workers;
        for (qsizetype first = 0; first < thread_count; ++first) {
            workers.emplace_back([&shared, &parallel, first] {
                for (qsizetype i = first; i < shared.size(); i += thread_count)
                    parallel[std::size_t(i)] = classify_spambot_text(shared.at(i));
            });
        }
        for (std::thread &worker : workers)
            worker.join();
        QCOMPARE(qsizetype(parallel.size()), expected.size());
        for (qsizetype i = 0; i < expected.size(); ++i) {
            QCOMPARE(parallel[std::size_t(i)].status, QStringLiteral("temporary_bidirectional"));
            QCOMPARE(parallel[std::size_t(i)].release_time, expected[i].release_time);
            QVERIFY(!parallel[std::size_t(i)].release_time.isEmpty());
        }
    }
};

QTEST_GUILESS_MAIN(TestSpambotRules)
#include "test_spambot_rules.moc"
