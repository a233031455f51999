#include "core/app_error.h"
#include "core/logger.h"
#include "support/coro_harness.h"
#include "support/temp_root.h"
#include "ui/application.h"
#include "ui/message_box_seam.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <stdexcept>

namespace {

// The mouse press and the custom event throw the same text, so one class serves two routes. The
// text is read at throw time and must be set before the event is delivered.
class ThrowingWidget : public QWidget {
public:
    std::string what = "database is locked";

protected:
    void mousePressEvent(QMouseEvent *) override { throw std::runtime_error(what); }
    // QObject::event() passes events of type QEvent::User and above here, which is how the posted
    // row arrives.
    void customEvent(QEvent *) override { throw std::runtime_error(what); }
};

class Emitter : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void fired();
};

// Qt Gui and Qt Widgets are built without exception support: an error that leaves a mouse handler
// or a button's slot crosses Qt's input dispatch, whose own stack copies of the event are then
// never destroyed (AddressSanitizer reports them as leaks). The hook still catches it, which the
// input rows show in the other builds; the remaining rows reach the hook through dispatch that
// holds nothing to clean up.
[[maybe_unused]] bool crosses_input_dispatch(const QString &source) {
    // The strings must match the "source" column of the data table; a renamed route would no
    // longer be skipped under AddressSanitizer. That build holds the only call, hence
    // maybe_unused.
    return source == QLatin1String("click") || source == QLatin1String("event");
}

}  // namespace

class TestExceptionHooks : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { install_exception_hooks(); }

    // Runs before each data row. Without it the boxes of earlier rows would break the exact count
    // of one.
    void init() {
        boxes.clear();
        errors.clear();
    }

    // Click, timer and signal throw AppError, while event and posted throw std::runtime_error.
    // Both kinds have a row whose text is translated for the user; the timer row has a text that
    // must pass through unchanged.
    void an_error_in_a_handler_is_logged_and_shown_data() {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QString>("shown");
        QTest::newRow("slot of a click") << "click"
                                         << "USER DEACTIVATED"
                                         << "账号已失效";
        QTest::newRow("timer callback") << "timer"
                                        << "账号 s1 未授权"
                                        << "账号 s1 未授权";
        QTest::newRow("event handler") << "event"
                                       << "database is locked"
                                       << "数据库被占用，请稍后重试";
        QTest::newRow("slot of a queued signal") << "signal"
                                                 << "USER DEACTIVATED"
                                                 << "账号已失效";
        QTest::newRow("handler of a posted event") << "posted"
                                                   << "database is locked"
                                                   << "数据库被占用，请稍后重试";
    }

    void an_error_in_a_handler_is_logged_and_shown() {
        QFETCH(QString, source);
        QFETCH(QString, raw);
        QFETCH(QString, shown);
#if defined(__SANITIZE_ADDRESS__)
        if (crosses_input_dispatch(source))
            QSKIP("Qt's input dispatch cannot be unwound without leaking (see crosses_input_dispatch)");
#endif
        test_support::TempRoot root;
        ScopedMessageBoxResponder responder([this](const MessageBoxRequest &request) {
            boxes.append(request);
            return QMessageBox::Ok;
        });
        // The context object is the test itself, which outlives the row, so the connection has to
        // be cut by hand further down. Left in place, it would add every later error once more per
        // earlier row.
        auto connection = connect(&LOGGER, &AppLogger::log_added, this, [this](const LogRecord &record) {
            if (record.level == QLatin1String("ERROR"))
                errors.append(record);
        });

        QPushButton button;
        ThrowingWidget widget;
        Emitter emitter;
        if (source == "signal") {
            connect(&emitter, &Emitter::fired, this, [raw] { throw AppError(raw); });
            // Queuing the emission makes the signal fire from the event loop. The slot then runs
            // directly inside that emission, so its exception travels out through the loop and not
            // through this function.
            QMetaObject::invokeMethod(&emitter, &Emitter::fired, Qt::QueuedConnection);
        } else if (source == "posted") {
            widget.what = raw.toStdString();
            // The event queue takes ownership of the event, so it must be on the heap and is not
            // deleted here.
            QCoreApplication::postEvent(&widget, new QEvent(QEvent::User));
        } else if (source == "click") {
            connect(&button, &QPushButton::clicked, this, [raw] { throw AppError(raw); });
            button.show();
            QTest::mouseClick(&button, Qt::LeftButton);
        } else if (source == "timer") {
            QTimer::singleShot(0, this, [raw] { throw AppError(raw); });
        } else {
            widget.what = raw.toStdString();
            widget.resize(50, 50);
            widget.show();
            QTest::mouseClick(&widget, Qt::LeftButton);
        }

        // The timer, signal and posted routes throw only once the loop turns, which this wait
        // does. It demands exactly one box, so an error reported twice fails.
        QTRY_COMPARE(boxes.size(), 1);
        disconnect(connection);
        QCOMPARE(boxes[0].icon, QMessageBox::Critical);
        QCOMPARE(boxes[0].title, QStringLiteral("程序异常"));
        QCOMPARE(boxes[0].text, shown);
        QVERIFY(!errors.isEmpty());
        QCOMPARE(errors[0].module, QStringLiteral("app"));
        QVERIFY(errors[0].message.startsWith(QStringLiteral("程序异常")));
        // The log keeps the raw text even where the box shows a translation: "database is locked"
        // stays searchable there.
        QVERIFY(errors[0].message.contains(raw));

        // The program keeps running: the loop still delivers events afterwards.
        bool later = false;
        QTimer::singleShot(0, this, [&later] { later = true; });
        QTRY_VERIFY(later);
    }

private:
    QList<MessageBoxRequest> boxes;
    QList<LogRecord> errors;
};

int main(int argc, char **argv) {
    TessalineApplication app(argc, argv);
    TestExceptionHooks test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_exception_hooks.moc"
    // Last: the catalogue stays installed. Qt's standard buttons then speak Chinese, like the rest.
    void qt_texts_are_chinese() {
        auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
        QVERIFY(app);
        QVERIFY(install_qt_chinese_translations(*app));
        QDialogButtonBox buttons(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
        QCOMPARE(buttons.button(QDialogButtonBox::Save)->text(), QStringLiteral("保存"));
        QCOMPARE(buttons.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("取消"));
    }

