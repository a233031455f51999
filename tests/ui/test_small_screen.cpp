// The main window on a 1280 × 720 screen (a 1920 × 1080 laptop at 150 %), and the rules that size it.
#include "support/key_dir.h"
#include "support/temp_root.h"
#include "telegram/client/telegram_client.h"
#include "telegram/sim/sandbox.h"
#include "ui/config/config_tools_page.h"
#include "ui/config/listener_tab.h"
#include "ui/main_window.h"
#include "ui/message_box_seam.h"
#include "ui/theme.h"
#include "ui/widgets/workbench_splitter.h"
#include "ui/window_size_rule.h"
#include "ui/workbench/account_matrix_card.h"
#include "ui/workbench/account_matrix_view.h"
#include "ui/workbench/workbench_page.h"
#include "ui/workbench/workbench_timing.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QtTest>

using namespace std::chrono_literals;

namespace {

// Both rectangles of a comparison must share one origin, since the widgets have different parents;
// this gives a widget's place in window coordinates. The window must be an ancestor of the widget,
// as mapTo requires.
QRect in_window(QWidget *window, QWidget *widget) {
    return QRect(widget->mapTo(window, QPoint(0, 0)), widget->size());
}

}  // namespace

// The first two tests feed tables to plain size calculations and need no window. The last one
// builds the real main window and relies on the 1280 × 720 screen that main() sets up before the
// application starts.
class TestSmallScreen : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The rows expect the minimum to be, per axis, the smaller of 1920 × 1080 and the available
    // area less the frame. The window opens maximised as soon as one axis falls short: 2560 × 900
    // gives 1920 × 900, maximised.
    void window_size_follows_the_screen_data() {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QMargins>("frame");
        QTest::addColumn<QSize>("minimum");
        QTest::addColumn<bool>("maximised");
        const QSize full(1920, 1080);
        QTest::newRow("exactly 1920 x 1080") << QRect(0, 0, 1920, 1080) << QMargins() << full << false;
        QTest::newRow("larger screen") << QRect(0, 0, 2560, 1440) << QMargins() << full << false;
        // The screen starts at x = 2560, so a rule that read the position or the right edge
        // instead of the size would fail here.
        QTest::newRow("second screen to the right")
            << QRect(2560, 0, 1920, 1200) << QMargins() << full << false;
        QTest::newRow("1080p at 150 %") << QRect(0, 0, 1280, 720) << QMargins() << QSize(1280, 720) << true;
        QTest::newRow("1080p less a task bar")
            << QRect(0, 0, 1920, 1040) << QMargins() << QSize(1920, 1040) << true;
        QTest::newRow("wide but short") << QRect(0, 0, 2560, 900) << QMargins() << QSize(1920, 900) << true;
        // The margins are left, top, right, bottom: 1920 - 1 - 1 = 1918 and 1080 - 31 - 1 = 1048.
        // The same screen without a frame has exactly enough room, so the frame alone turns
        // maximising on.
        QTest::newRow("room only without the frame")
            << QRect(0, 0, 1920, 1080) << QMargins(1, 31, 1, 1) << QSize(1918, 1048) << true;
        QTest::newRow("1280 x 720 less the frame")
            << QRect(0, 0, 1280, 720) << QMargins(1, 31, 1, 1) << QSize(1278, 688) << true;
        // A null rectangle has no area, yet it must not shrink the window to nothing: the full
        // size stays and the window is not maximised.
        QTest::newRow("no screen known") << QRect() << QMargins() << full << false;
    }
    void window_size_follows_the_screen() {
        QFETCH(QRect, available);
        QFETCH(QMargins, frame);
        QFETCH(QSize, minimum);
        QFETCH(bool, maximised);
        const WindowSizeRule rule = WindowSizeRule::for_screen(available, frame);
        QCOMPARE(rule.minimum, minimum);
        QCOMPARE(rule.size, minimum);
        QCOMPARE(rule.maximised, maximised);
    }

    void panes_share_a_short_width_data() {
        QTest::addColumn<QList<int>>("minimums");
        QTest::addColumn<int>("available");
        QTest::addColumn<QList<int>>("expected");
        // For 1078 px the proportional shares round down to 264, 480 and 332, which is 1076; the 2
        // px left over are expected in the middle pane, hence 482. When the middle pane holds its
        // 500, the side panes drop from 245 and 308 to 211 and 289, giving up 34 and 19. That
        // follows the 85 and 48 they had above their minimums, not their designed widths.
        const QList<int> mins{160, 380, 260};
        // Width beyond the designed 1750 is not handed out: of 1900 px, 150 stay unassigned in the
        // result.
        QTest::newRow("room for all") << mins << 1900 << QList<int>{430, 780, 540};
        QTest::newRow("exactly the designed sum") << mins << 1750 << QList<int>{430, 780, 540};
        // In proportion: 430, 780, 540 of 1750 for 1078 px.
        QTest::newRow("1280 px window") << mins << 1078 << QList<int>{264, 482, 332};
        // In proportion the chat pane would get 445 px, under its minimum: it keeps that, the others give.
        QTest::newRow("minimum reached") << QList<int>{160, 500, 260} << 1000 << QList<int>{211, 500, 289};
        // The minimums add up to 800, more than the 700 available, so the result is wider than the
        // space rather than a pane going under its minimum.
        QTest::newRow("not even the minimums fit") << mins << 700 << QList<int>{160, 380, 260};
    }
    void panes_share_a_short_width() {
        QFETCH(QList<int>, minimums);
        QFETCH(int, available);
        QFETCH(QList<int>, expected);
        const QList<int> sizes = WorkbenchSplitter::fitted_sizes({430, 780, 540}, minimums, available);
        int total = 0;
        for (qsizetype i = 0; i < sizes.size(); ++i) {
            // Checked before the exact comparison, so that a pane under its minimum is reported by
            // its index.
            QVERIFY2(sizes[i] >= minimums[i], qPrintable(QString::number(i)));
            total += sizes[i];
        }
        // 800 is the sum of 160, 380 and 260; under it the total cannot match the space. From
        // there on the panes must fill the width without a rounding gap, up to the designed 1750.
        if (available >= 800)
            QCOMPARE(total, std::min(available, 1750));
        QCOMPARE(sizes, expected);
    }

    // The demo world's window on the small screen: it fits, opens maximised, and each part of the
    // workbench keeps what the operator needs to read and reach.
    void the_workbench_fits_1280_by_720() {
        QScreen *screen = QGuiApplication::primaryScreen();
        QVERIFY(screen);
        // A precondition for everything below: if the platform configuration was not picked up,
        // the test stops here instead of failing later on puzzling pixel counts.
        QCOMPARE(screen->availableGeometry().size(), QSize(1280, 720));
        test_support::TempRoot root;
        test_support::KeyDir keys;
        ScopedMessageBoxResponder responder([](const MessageBoxRequest &) { return QMessageBox::Ok; });
        // The demo world is found through TESSALINE_SOURCE_DIR, which has to name the source root,
        // as it does for the screen file in main().
        const auto installed = tg::sim::sandbox::install(qEnvironmentVariable("TESSALINE_SOURCE_DIR") +
                                                         QStringLiteral("/data/sandbox/demo_world.json"));
        QVERIFY2(installed.active && installed.error.isEmpty(), qPrintable(installed.error));
        {
            // The inner block makes sure the window is destroyed before the default backend
            // factory is replaced at the end of the test.
            MainWindow window;
            QVERIFY(window.start_error().isEmpty());
            QCOMPARE(window.minimumSize(), QSize(1280, 720));
            QVERIFY(window.windowState().testFlag(Qt::WindowMaximized));
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            // The maximised size arrives through the event loop after show(), so it is polled
            // rather than read once.
            QTRY_COMPARE(window.size(), QSize(1280, 720));
            WorkbenchPage *page = window.workbench_page;
            QTest::qWait(200);

            // Orbs no smaller than a readable number needs; the matrix scrolls to the last ones.
            AccountMatrixView *view = page->ui().matrix_card->view();
            QVERIFY(view->orb_diameter() >= workbench_timing::ORB_MIN_DIAMETER);
            QVERIFY(view->horizontalScrollBar()->isVisible());
            QVERIFY(view->horizontalScrollBar()->maximum() > 0);
            // Height for all matrix rows at the current cell size; together with the checks above,
            // scrolling is needed sideways only.
            QVERIFY(view->viewport()->height() >= workbench_timing::MATRIX_ROWS * view->cell_size());

            // The chat header: the search box whole and clear of its button, the title not squeezed out.
            const QRect search = in_window(&window, page->ui().chat_search);
            const QRect search_button = in_window(&window, page->ui().chat_search_btn);
            QVERIFY2(!search.intersects(search_button), qPrintable(QStringLiteral("%1,%2 %3x%4 / %5,%6")
                                                                       .arg(search.x())
                                                                       .arg(search.y())
                                                                       .arg(search.width())
                                                                       .arg(search.height())
                                                                       .arg(search_button.x())
                                                                       .arg(search_button.y())));
            QVERIFY(page->ui().chat_search->width() >= page->ui().chat_search->minimumWidth());
            // A 40 px square and its border, not widened by a compact button's padding.
            QVERIFY2(page->ui().chat_search_btn->width() <= 44,
                     qPrintable(QString::number(page->ui().chat_search_btn->width())));
            // Room for a phone number or a short name at the title's size; the search box gives way first.
            QVERIFY2(page->ui().chat_title->width() >= 150,
                     qPrintable(QString::number(page->ui().chat_title->width())));

            // The three panes, none below its minimum; the dialog list wide enough for names.
            for (int i = 0; i < page->ui().splitter->count(); ++i)
                QVERIFY(page->ui().splitter->widget(i)->width() >=
                        page->ui().splitter->widget(i)->minimumSizeHint().width());
            QVERIFY2(page->ui().splitter->widget(0)->width() >= 240,
                     qPrintable(QString::number(page->ui().splitter->widget(0)->width())));
            // The review column ends inside the window.
            QVERIFY(QRect(QPoint(0, 0), window.size()).contains(in_window(&window, page->ui().review_panel)));

            // The listener tab's fields keep their height; the tab scrolls instead.
            window.switch_page(1);
            ConfigToolsPage *config = window.config_page;
            ListenerTab *listener = nullptr;
            // Keeps the first page that is a ListenerTab; once one is found, the remaining pages
            // leave it unchanged.
            for (QWidget *tab : config->pages)
                listener = listener ? listener : qobject_cast<ListenerTab *>(tab);
            QVERIFY(listener);
            // The menu row is taken from the tab's index in pages, so the two must stay in the
            // same order.
            config->menu->setCurrentRow(int(config->pages.indexOf(listener)));
            QTRY_VERIFY(listener->isVisible());
            QTRY_VERIFY2(listener->height() >= listener->minimumSizeHint().height(),
                         qPrintable(QStringLiteral("%1 < %2")
                                        .arg(listener->height())
                                        .arg(listener->minimumSizeHint().height())));
            for (QPlainTextEdit *field :
                 {listener->group_id_edit, listener->group_link_edit, listener->group_title_edit})
                QCOMPARE(field->height(), 54);

            // The spy is connected before close() so that a signal sent during the call is not
            // missed. The window must not leave the block until shutdown has reported its end,
            // which may take up to 20 seconds.
            QSignalSpy finished(&window, &MainWindow::shutdown_finished);
            window.close();
            QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 20000);
        }
        tg::set_default_backend_factory({});
    }
};

// A main of its own instead of QTEST_MAIN, because the platform has to be chosen before the
// application object exists.
int main(int argc, char **argv) {
    // One 1280 × 720 offscreen screen instead of the tests' 1920 × 1080.
    const QString source = qEnvironmentVariable("TESSALINE_SOURCE_DIR");
    // QApplication loads its platform plugin in the constructor, so setting this variable any
    // later would have no effect on the screen.
    qputenv("QT_QPA_PLATFORM",
            QStringLiteral("offscreen:configfile=%1/tests/support/offscreen/screen_1280x720.json")
                .arg(source)
                .toUtf8());
    QApplication app(argc, argv);
    // The style sheet changes paddings and fonts, so the measured widths and heights are only
    // meaningful with it applied.
    app.setStyleSheet(QString::fromUtf8(TELEGRAM_STYLE));
    TestSmallScreen test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_small_screen.moc"
