/*
 * Exercises the chat page's supporting widgets and helpers: gentle paging, the splitter handle,
 * the wallpaper, message times and the coordinator that limits re-layouts on resize. Sizes only
 * settle once a window is exposed and events have run, so widget tests show the widget, wait for
 * exposure and poll with QTRY macros. A fixed wait is used where the point is that nothing more
 * happens. The time helpers are plain functions fed from a table.
 */
#include "ui/widgets/chat_wallpaper.h"
#include "ui/widgets/gentle_page_list.h"
#include "ui/widgets/workbench_splitter.h"
#include "ui/workbench/chat_resize_coordinator.h"
#include "ui/workbench/chat_time.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QListWidget>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QtTest>

class TestChatWidgets : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void page_down_moves_the_same_gentle_step() {
        GentlePageList list;
        list.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        for (int i = 0; i < 400; ++i)
            list.addItem(QStringLiteral("row %1").arg(i));
        list.resize(300, 400);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        const int viewport = list.viewport()->height();
        // The step is 55 percent of the viewport height, cut to a whole pixel: a viewport of 398
        // would give 218.9 and so 218. The test derives it from the real viewport because frame
        // and style decide that height.
        const int gentle = static_cast<int>(viewport * 0.55);
        QTRY_COMPARE(list.verticalScrollBar()->pageStep(), gentle);

        // Re-applying (after each repaint or render) must not shorten the step.
        for (int i = 0; i < 5; ++i)
            list._apply_gentle_page_step();
        QCOMPARE(list.verticalScrollBar()->pageStep(), gentle);

        QScrollBar *bar = list.verticalScrollBar();
        list.setFocus();
        for (int press = 1; press <= 3; ++press) {
            QTest::keyClick(&list, Qt::Key_PageDown);
            QCOMPARE(bar->value(), press * gentle);
            // Applied again between presses, as a repaint would do, so a step that shrank each
            // time would make the next comparison fail.
            list._apply_gentle_page_step();
        }
        QTest::keyClick(&list, Qt::Key_PageUp);
        QCOMPARE(bar->value(), 2 * gentle);
        // Clamped at both ends.
        for (int press = 0; press < 5; ++press)
            QTest::keyClick(&list, Qt::Key_PageUp);
        QCOMPARE(bar->value(), 0);
        // One unit before the end, a full step would overshoot, so the value has to stop at the
        // maximum.
        bar->setValue(bar->maximum() - 1);
        QTest::keyClick(&list, Qt::Key_PageDown);
        QCOMPARE(bar->value(), bar->maximum());

        // A taller viewport gives a longer step once the resize settles.
        list.resize(300, 600);
        QTRY_COMPARE(list.verticalScrollBar()->pageStep(), static_cast<int>(list.viewport()->height() * 0.55));
    }

    void paging_helper_serves_list_views_scrolling_by_items() {
        QStandardItemModel model;
        for (int i = 0; i < 300; ++i)
            model.appendRow(new QStandardItem(QStringLiteral("dialog %1").arg(i)));
        GentlePageListView view;
        view.setModel(&model);
        // In this mode the scroll bar counts rows and not pixels, so the step has to be a number
        // of rows; a pixel step would jump far too many.
        view.setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
        view.resize(300, 400);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // The range stays zero until the view has laid out its rows, and a step taken before that
        // would not be meaningful.
        QTRY_VERIFY(view.verticalScrollBar()->maximum() > 0);
        view._apply_gentle_page_step();
        const int step = view.verticalScrollBar()->pageStep();
        QVERIFY(step >= 1);
        for (int i = 0; i < 4; ++i)
            view._apply_gentle_page_step();
        QCOMPARE(view.verticalScrollBar()->pageStep(), step);
        // The distance a key press moves and the scroll bar's page step must agree, or keys and
        // clicks on the bar would page differently.
        QCOMPARE(view._gentle_page_delta(), step);
        view.setFocus();
        QTest::keyClick(&view, Qt::Key_PageDown);
        QTest::keyClick(&view, Qt::Key_PageDown);
        QCOMPARE(view.verticalScrollBar()->value(), 2 * step);
    }

    void paging_never_stalls_on_a_tiny_viewport() {
        GentlePageList list;
        for (int i = 0; i < 50; ++i)
            list.addItem(QStringLiteral("row %1").arg(i));
        list.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        list.resize(120, 1);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        // At a height of 1 px, 55 percent is cut to 0, and a step of 0 would leave the page keys
        // without effect. The lower limit is therefore 1.
        QVERIFY(list._gentle_page_delta() >= 1);
    }

    void splitter_handle_look() {
        WorkbenchSplitter splitter(Qt::Horizontal);
        splitter.addWidget(new QWidget);
        splitter.addWidget(new QWidget);
        // QSplitter's handle 0 is a hidden one at the edge; handle 1 is the first that sits
        // between two widgets.
        auto *handle = qobject_cast<WorkbenchSplitterHandle *>(splitter.handle(1));
        QVERIFY(handle);
        QCOMPARE(handle->sizeHint(), QSize(16, 1));
        QCOMPARE(handle->cursor().shape(), Qt::SplitHCursor);
        QCOMPARE(handle->toolTip(), QStringLiteral("按住这里左右拖动，可调整聊天列表 / 聊天窗口 / 审核发送宽度"));

        splitter.resize(300, 200);
        splitter.show();
        QVERIFY(QTest::qWaitForWindowExposed(&splitter));
        QCOMPARE(handle->size(), QSize(16, 200));
        const QImage image = handle->grab().toImage();
        // The strip is dark blue-grey, nearly opaque over whatever is behind it.
        const QColor strip = image.pixelColor(1, 100);
        QVERIFY2(strip.red() < 60 && strip.blue() > strip.red(), qPrintable(strip.name()));
        QCOMPARE(image.pixelColor(8, 10), strip);  // above the rail's 18 px inset
        QCOMPARE(image.pixelColor(15, 150), strip);
        // For a handle 200 px high the centre is row 99, so the rail is sampled at 105, in a gap
        // of the grip, and the grip at 111. The colours are compared by margin and not by exact
        // value, since they are blended with what lies behind.
        const int centre = handle->rect().center().y();
        const QColor rail = image.pixelColor(8, centre + 6);
        const QColor grip = image.pixelColor(8, centre + 12);
        QVERIFY(rail.blue() > strip.blue() + 60);
        QVERIFY(grip.red() > rail.red() + 40);

        WorkbenchSplitter vertical(Qt::Vertical);
        vertical.addWidget(new QWidget);
        vertical.addWidget(new QWidget);
        // The same look turned by a quarter: the thickness of 16 moves from width to height, and
        // the cursor changes with it.
        QCOMPARE(vertical.handle(1)->sizeHint(), QSize(1, 16));
        QCOMPARE(vertical.handle(1)->cursor().shape(), Qt::SplitVCursor);
    }

    void wallpaper_covers_and_centres() {
        QTemporaryDir dir;
        // 200 × 100: left half red, right half blue.
        QImage picture(200, 100, QImage::Format_RGB32);
        picture.fill(Qt::red);
        for (int y = 0; y < 100; ++y)
            for (int x = 100; x < 200; ++x)
                picture.setPixelColor(x, y, Qt::blue);
        const QString path = dir.filePath("telegram_wallpaper.png");
        QVERIFY(picture.save(path));

        // A 100 × 100 widget: the picture keeps 200 × 100, the middle 100 columns are drawn.
        const QImage covered = ChatWallpaper::cover_image(picture, QSize(100, 100));
        QCOMPARE(covered.size(), QSize(100, 100));
        QCOMPARE(covered.pixelColor(10, 50), QColor(Qt::red));
        QCOMPARE(covered.pixelColor(90, 50), QColor(Qt::blue));
        // A wide widget scales the picture up to cover it: 400 × 100 → 400 × 200, rows 50..149.
        const QImage wide = ChatWallpaper::cover_image(picture, QSize(400, 100));
        QCOMPARE(wide.size(), QSize(400, 100));
        QCOMPARE(wide.pixelColor(190, 50), QColor(Qt::red));
        QCOMPARE(wide.pixelColor(210, 50), QColor(Qt::blue));

        ChatWallpaper wallpaper(nullptr, path);
        wallpaper.resize(100, 100);
        wallpaper.show();
        QVERIFY(QTest::qWaitForWindowExposed(&wallpaper));
        // The picture may arrive after the widget is shown, and is scaled after that, so both
        // states are polled.
        QTRY_VERIFY(wallpaper.has_image());
        QTRY_COMPARE(wallpaper.scaled_size(), QSize(100, 100));
        const QImage shown = wallpaper.grab().toImage();
        QCOMPARE(shown.pixelColor(10, 50), QColor(Qt::red));
        QCOMPARE(shown.pixelColor(90, 50), QColor(Qt::blue));

        // Repaints at the same size reuse the scaled picture.
        const int scaled_once = wallpaper.scale_count();
        for (int i = 0; i < 3; ++i)
            wallpaper.repaint();
        QTest::qWait(50);
        QCOMPARE(wallpaper.scale_count(), scaled_once);
        wallpaper.resize(120, 80);
        QTRY_COMPARE(wallpaper.scaled_size(), QSize(120, 80));
        // A new size costs exactly one more scaling; a higher count would mean the picture is
        // scaled again on paint.
        QCOMPARE(wallpaper.scale_count(), scaled_once + 1);
    }

    void wallpaper_without_image_paints_nothing() {
        QTemporaryDir dir;
        ChatWallpaper wallpaper(nullptr, dir.filePath("missing.png"));
        wallpaper.resize(50, 50);
        wallpaper.show();
        QVERIFY(QTest::qWaitForWindowExposed(&wallpaper));
        // There is no event to wait for when the file is missing, so a short pause lets a load
        // attempt end before the empty state is checked.
        QTest::qWait(50);
        QVERIFY(!wallpaper.has_image());
        QVERIFY(wallpaper.scaled_pixmap().isNull());
    }

    void message_times_data() {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("clock");
        QTest::addColumn<double>("seconds");
        const QDateTime utc(QDate(2026, 3, 1), QTime(8, 5, 30), Qt::UTC);
        const QDateTime naive(QDate(2026, 3, 1), QTime(8, 5, 30), Qt::LocalTime);
        // 16:05:30 at eight hours ahead of UTC is 08:05:30 UTC, the same moment as the first
        // value, so both rows expect the same clock and seconds. The expected clock is computed
        // through toLocalTime(), which keeps the rows valid in any time zone.
        const QDateTime offset(QDate(2026, 3, 1), QTime(16, 5, 30), QTimeZone(8 * 3600));
        QTest::newRow("utc in local time") << QVariant(utc) << utc.toLocalTime().toString("HH:mm")
                                           << double(utc.toSecsSinceEpoch());
        QTest::newRow("offset in local time") << QVariant(offset) << utc.toLocalTime().toString("HH:mm")
                                              << double(utc.toSecsSinceEpoch());
        QTest::newRow("no zone as it comes") << QVariant(naive) << "08:05" << double(naive.toSecsSinceEpoch());
        QTest::newRow("nothing") << QVariant() << "" << 0.0;
        QTest::newRow("invalid date-time") << QVariant(QDateTime()) << "" << 0.0;
        // A bare number counts as seconds for sorting but has no clock text; text, even when it
        // looks like a date, gives neither.
        QTest::newRow("integer") << QVariant(1700000000LL) << "" << 1700000000.0;
        QTest::newRow("fraction") << QVariant(12.5) << "" << 12.5;
        QTest::newRow("text is not a time") << QVariant("2026-03-01 08:05:30") << "" << 0.0;
    }

    void message_times() {
        QFETCH(QVariant, value);
        QFETCH(QString, clock);
        QFETCH(double, seconds);
        QCOMPARE(format_clock(value), clock);
        QCOMPARE(timestamp_value(value), seconds);
    }

    void localizes_only_zoned_times() {
        const QDateTime utc(QDate(2026, 3, 1), QTime(8, 5), Qt::UTC);
        QCOMPARE(localize_dt(utc).toDateTime().timeSpec(), Qt::LocalTime);
        // QDateTime compares moments, not wall-clock fields, so this holds even though the two
        // values carry different time specs.
        QCOMPARE(localize_dt(utc).toDateTime(), utc);  // the same moment
        const QDateTime naive(QDate(2026, 3, 1), QTime(8, 5), Qt::LocalTime);
        QCOMPARE(localize_dt(naive).toDateTime().time(), QTime(8, 5));
        // A value that is not a date-time comes back as a null variant and is not passed through.
        QVERIFY(localize_dt(QVariant(5)).isNull());
    }

    // The rows sit on both sides of each limit: the dialog list reacts from 12 px and the message
    // list from 18 px. The limit itself counts, since 12 and 18 each expect a refresh.
    void resize_thresholds_data() {
        QTest::addColumn<bool>("dialog_list");
        QTest::addColumn<int>("narrow_by");
        QTest::addColumn<int>("refreshes");
        QTest::newRow("dialog list, 10 px") << true << 10 << 0;
        QTest::newRow("dialog list, 12 px") << true << 12 << 1;
        QTest::newRow("message list, 17 px") << false << 17 << 0;
        QTest::newRow("message list, 18 px") << false << 18 << 1;
    }

    void resize_thresholds() {
        QFETCH(bool, dialog_list);
        QFETCH(int, narrow_by);
        QFETCH(int, refreshes);
        QWidget viewport;
        viewport.resize(400, 300);
        viewport.show();
        QVERIFY(QTest::qWaitForWindowExposed(&viewport));
        ChatResizeCoordinator coordinator;
        if (dialog_list)
            coordinator.watch_dialog_viewport(&viewport);
        else
            coordinator.watch_message_viewport(&viewport);
        QSignalSpy spy(&coordinator, dialog_list ? &ChatResizeCoordinator::dialog_resize_refresh
                                                 : &ChatResizeCoordinator::message_resize_refresh);
        // The first sizing counts as a change from nothing.
        viewport.resize(410, 300);
        QTRY_COMPARE(spy.count(), 1);
        spy.clear();
        // The width is now 410, so this changes it by exactly narrow_by. The wait that follows is
        // longer than the pending window, so a count of 0 means ignored and not merely late.
        viewport.resize(410 - narrow_by, 300);
        QTest::qWait(250);
        QCOMPARE(spy.count(), refreshes);
        // Several changes inside one pending window give one refresh.
        spy.clear();
        // Each of these steps is far above both limits, so the single refresh comes from merging
        // them and not from ignoring some.
        viewport.resize(300, 300);
        viewport.resize(250, 300);
        viewport.resize(200, 300);
        QTRY_COMPARE(spy.count(), 1);
        QTest::qWait(200);
        QCOMPARE(spy.count(), 1);
    }

    void splitter_drag_relayouts_once_after_release() {
        QWidget window;
        auto *layout = new QHBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto *splitter = new WorkbenchSplitter(Qt::Horizontal, &window);
        splitter->setHandleWidth(16);
        auto *dialogs = new QListWidget;
        auto *messages = new QListWidget;
        auto *review = new QListWidget;
        splitter->addWidget(dialogs);
        splitter->addWidget(messages);
        splitter->addWidget(review);
        splitter->setSizes({430, 780, 540});
        layout->addWidget(splitter);
        window.resize(1800, 600);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        ChatResizeCoordinator coordinator;
        coordinator.watch_splitter(splitter);
        coordinator.watch_dialog_viewport(dialogs->viewport());
        coordinator.watch_message_viewport(messages->viewport());
        // Seeds the last known widths with the current ones. Otherwise the first resize would
        // count as a change from nothing, and a refresh could not be put down to the drag.
        coordinator._last_dialog_viewport_width = dialogs->viewport()->width();
        coordinator._last_message_viewport_width = messages->viewport()->width();
        QSignalSpy dialog_spy(&coordinator, &ChatResizeCoordinator::dialog_resize_refresh);
        QSignalSpy message_spy(&coordinator, &ChatResizeCoordinator::message_resize_refresh);

        QSplitterHandle *handle = splitter->handle(1);
        // The middle of the handle: 8 of its 16 px across and 300 of the 600 px down.
        const QPoint grip(8, 300);
        const int dialog_width = dialogs->width();
        QTest::mousePress(handle, Qt::LeftButton, {}, grip);
        QVERIFY(coordinator._splitter_resize_active);
        for (int step = 1; step <= 6; ++step) {
            // A drag move changes no button, so the first button argument is NoButton, while the
            // second says that the left one is still held. Six steps of 20 px move the handle 120
            // px in all.
            QMouseEvent move(QEvent::MouseMove, QPointF(grip + QPoint(step * 20, 0)),
                             handle->mapToGlobal(QPointF(grip + QPoint(step * 20, 0))), Qt::NoButton,
                             Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(handle, &move);
            QTest::qWait(30);
        }
        // Leaves 20 px of slack for how the splitter rounds and limits its sizes; the point is
        // only that the list really grew during the drag.
        QVERIFY(dialogs->width() >= dialog_width + 100);
        // Longer than the pending window, with the button still down: a refresh that was merely
        // delayed would have shown up by now, so the drag itself is holding it back.
        QTest::qWait(200);
        QCOMPARE(dialog_spy.count(), 0);
        QCOMPARE(message_spy.count(), 0);

        QElapsedTimer since_release;
        QTest::mouseRelease(handle, Qt::LeftButton, {}, grip + QPoint(120, 0));
        since_release.start();
        QTRY_COMPARE(dialog_spy.count(), 1);
        // The refresh must come from a timer started at release and not from the release itself.
        // The clock starts just after the event returns, so it can read slightly less than the
        // real delay.
        QVERIFY(since_release.elapsed() >= 70);
        QTRY_COMPARE(message_spy.count(), 1);
        QVERIFY(!coordinator._splitter_resize_active);
        // The drag changed both lists' widths many times. This wait shows that it ends in one
        // refresh for each list, with no second one trailing behind.
        QTest::qWait(200);
        QCOMPARE(dialog_spy.count(), 1);
        QCOMPARE(message_spy.count(), 1);
    }
};

QTEST_MAIN(TestChatWidgets)
#include "test_chat_widgets.moc"
