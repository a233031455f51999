/*
 * Checks what plain, rich and single-line edits do when the clipboard or a drag brings text, no
 * data, or data with no formats. Each data-driven test takes a row, builds a fresh edit with
 * make_edit, sends it key, context menu or drag events, and compares the result through text_of.
 * The clipboard is shared by the whole process, so a test that pastes sets its own state first.
 * The application object in main has to exist before any edit or clipboard call.
 */
#include "ui/application.h"
#include "ui/widgets/paste_guard.h"

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QtTest>

#include <memory>

namespace {

const QString PASTED = QStringLiteral("粘贴的内容");

// Test rows carry this as an int, and the tests cast it back before calling make_edit.
enum class Kind { Plain, Rich, Line };

std::unique_ptr<QWidget> make_edit(Kind kind) {
    switch (kind) {
        case Kind::Plain:
            return std::make_unique<QPlainTextEdit>();
        case Kind::Rich:
            return std::make_unique<QTextEdit>();
        case Kind::Line:
            return std::make_unique<QLineEdit>();
    }
    // Reached only by a value outside the enum. With no default case, a compiler can still warn
    // when a new kind is left out of the switch.
    return nullptr;
}

// The last cast is not checked, so the edit must be one of the three kinds make_edit builds; a new
// kind needs a branch here and in surface_of.
QString text_of(QWidget *edit) {
    if (auto *plain = qobject_cast<QPlainTextEdit *>(edit))
        return plain->toPlainText();
    if (auto *rich = qobject_cast<QTextEdit *>(edit))
        return rich->toPlainText();
    return qobject_cast<QLineEdit *>(edit)->text();
}

// Where a mouse event or a drop lands: a scrolling edit's viewport, else the edit.
QWidget *surface_of(QWidget *edit) {
    if (auto *plain = qobject_cast<QPlainTextEdit *>(edit))
        return plain->viewport();
    if (auto *rich = qobject_cast<QTextEdit *>(edit))
        return rich->viewport();
    return edit;
}

// What the clipboard holds: nothing at all (a cleared one offscreen), data without a single format
// (what X11 hands out while no program owns the clipboard, on which Qt 6.4's text controls crash),
// or text.
enum class Clip { Cleared, NoFormats, Text };

// The clipboard takes ownership of the QMimeData passed to setMimeData, so it is not deleted here.
void set_clipboard(Clip state) {
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (state == Clip::Text)
        clipboard->setText(PASTED);
    else if (state == Clip::NoFormats)
        clipboard->setMimeData(new QMimeData);
    else
        clipboard->clear();
}

// Crosses three kinds with three clipboard states, giving nine rows. A test using them must fetch
// both "kind" and "clip" under these names.
void add_edit_rows() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("clip");
    const std::pair<const char *, Kind> kinds[] = {
        {"plain", Kind::Plain}, {"rich", Kind::Rich}, {"line", Kind::Line}};
    for (const auto &[name, kind] : kinds) {
        QTest::addRow("%s, cleared clipboard", name) << int(kind) << int(Clip::Cleared);
        QTest::addRow("%s, clipboard without formats", name) << int(kind) << int(Clip::NoFormats);
        QTest::addRow("%s, clipboard text", name) << int(kind) << int(Clip::Text);
    }
}

}  // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data fills the table for
// its namesake, which then runs once per row.
class TestPasteGuard : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Only the last row is usable: a picture has a format but no text, and empty text counts as
    // nothing to paste, just like a null pointer.
    void paste_text_of_clipboard_data_data() {
        QTest::addColumn<int>("data");
        QTest::addColumn<bool>("usable");
        QTest::newRow("no data at all") << 0 << false;
        QTest::newRow("data without formats") << 1 << false;
        QTest::newRow("only a picture") << 2 << false;
        QTest::newRow("empty text") << 3 << false;
        QTest::newRow("text") << 4 << true;
    }
    void paste_text_of_clipboard_data() {
        QFETCH(int, data);
        QFETCH(bool, usable);
        QMimeData mime;
        if (data == 2)
            mime.setImageData(QImage(4, 4, QImage::Format_RGB32));
        if (data == 3)
            mime.setText(QString());
        if (data == 4)
            mime.setText(PASTED);
        const std::optional<QString> text = PasteGuard::paste_text(data == 0 ? nullptr : &mime);
        // QCOMPARE leaves the test on a mismatch, so the optional is never dereferenced below
        // while it is empty.
        QCOMPARE(text.has_value(), usable);
        if (usable)
            QCOMPARE(*text, PASTED);
    }

    // The fixture's clipboards are what their rows say.
    void the_clipboard_states_are_real() {
        set_clipboard(Clip::Cleared);
        // The Cleared rows stand for a null pointer from mimeData(). On a platform whose cleared
        // clipboard still returns an object, this fails and shows that those rows no longer cover
        // that case.
        QCOMPARE(QGuiApplication::clipboard()->mimeData(), nullptr);
        set_clipboard(Clip::NoFormats);
        QVERIFY(QGuiApplication::clipboard()->mimeData());
        QVERIFY(QGuiApplication::clipboard()->mimeData()->formats().isEmpty());
    }

    void ctrl_v_pastes_clipboard_text_or_nothing_data() { add_edit_rows(); }
    void ctrl_v_pastes_clipboard_text_or_nothing() {
        QFETCH(int, kind);
        QFETCH(int, clip);
        const bool with_text = Clip(clip) == Clip::Text;
        set_clipboard(Clip(clip));
        // Built after the application: the guard covers edits made at any time.
        std::unique_ptr<QWidget> edit = make_edit(Kind(kind));
        edit->show();
        QVERIFY(QTest::qWaitForWindowExposed(edit.get()));
        edit->setFocus();
        QTest::keyClick(edit.get(), Qt::Key_V, Qt::ControlModifier);
        // Both paste shortcuts go to the same edit, so with text the expected content is PASTED
        // twice, and otherwise it stays empty.
        QTest::keyClick(edit.get(), Qt::Key_Insert, Qt::ShiftModifier);
        QCOMPARE(text_of(edit.get()), with_text ? PASTED + PASTED : QString());
    }

    void a_read_only_edit_takes_no_paste() {
        // With text on the clipboard, an unchanged log can only come from the read-only state, not
        // from having nothing to paste.
        set_clipboard(Clip::Text);
        QPlainTextEdit log;
        log.setPlainText(QStringLiteral("日志"));
        log.setReadOnly(true);
        log.show();
        QTest::keyClick(&log, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(log.toPlainText(), QStringLiteral("日志"));
    }

    // A right click opens the guarded menu; its paste entry is off without text and pastes with it.
    void the_context_menu_pastes_clipboard_text_or_nothing_data() { add_edit_rows(); }
    void the_context_menu_pastes_clipboard_text_or_nothing() {
        QFETCH(int, kind);
        QFETCH(int, clip);
        const bool with_text = Clip(clip) == Clip::Text;
        set_clipboard(Clip(clip));
        std::unique_ptr<QWidget> edit = make_edit(Kind(kind));
        // Large enough for the point (10, 10) to lie inside the surface.
        edit->resize(300, 120);
        edit->show();
        QVERIFY(QTest::qWaitForWindowExposed(edit.get()));
        QWidget *surface = surface_of(edit.get());
        const QPoint at(10, 10);
        QContextMenuEvent request(QContextMenuEvent::Mouse, at, surface->mapToGlobal(at));
        // sendEvent returns only once the event is handled, so a menu that ran its own blocking
        // loop would hold the test here. The menu must open without blocking and is then found as
        // the active popup.
        QApplication::sendEvent(surface, &request);
        QTRY_VERIFY(qobject_cast<QMenu *>(QApplication::activePopupWidget()));
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        // The entry is looked up by object name, so renaming it breaks this test even if pasting
        // still works.
        QAction *paste = menu->findChild<QAction *>(QStringLiteral("edit-paste"));
        QVERIFY(paste);
        QCOMPARE(paste->isEnabled(), with_text);
        // Even when something triggers it while off.
        paste->setEnabled(true);
        // A disabled action ignores trigger(), so it is enabled first to make its handler run and
        // meet the clipboard without text.
        paste->trigger();
        menu->close();
        QCOMPARE(text_of(edit.get()), with_text ? PASTED : QString());
    }

    // A drag without data is turned away before Qt's control reads it; one with text still drops.
    void drops_without_data_are_turned_away_data() {
        QTest::addColumn<int>("kind");
        QTest::newRow("plain") << int(Kind::Plain);
        QTest::newRow("rich") << int(Kind::Rich);
        QTest::newRow("line") << int(Kind::Line);
    }
    void drops_without_data_are_turned_away() {
        QFETCH(int, kind);
        std::unique_ptr<QWidget> edit = make_edit(Kind(kind));
        edit->resize(300, 120);
        edit->show();
        QVERIFY(QTest::qWaitForWindowExposed(edit.get()));
        QWidget *surface = surface_of(edit.get());
        const QPoint at(20, 10);
        // Each stage is sent on its own with null mime data, so a drop is tried even though the
        // enter before it was refused.
        for (QEvent::Type type : {QEvent::DragEnter, QEvent::DragMove, QEvent::Drop}) {
            std::unique_ptr<QDropEvent> event;
            if (type == QEvent::DragEnter)
                event = std::make_unique<QDragEnterEvent>(at, Qt::CopyAction, nullptr, Qt::LeftButton,
                                                          Qt::NoModifier);
            else if (type == QEvent::DragMove)
                event = std::make_unique<QDragMoveEvent>(at, Qt::CopyAction, nullptr, Qt::LeftButton,
                                                         Qt::NoModifier);
            else
                event =
                    std::make_unique<QDropEvent>(at, Qt::CopyAction, nullptr, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(surface, event.get());
            QVERIFY(!event->isAccepted());
        }
        // Drag events keep only a pointer to their data, so this object must outlive both events
        // below.
        QMimeData text;
        text.setText(PASTED);
        QDragEnterEvent enter(at, Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(surface, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(at, Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(surface, &drop);
        // The edit was still empty before this drop, so exactly one PASTED also shows that the
        // refused events inserted nothing.
        QCOMPARE(text_of(edit.get()), PASTED);
    }
};

int main(int argc, char **argv) {
    // The program's own application object, which installs the guard.
    TessalineApplication app(argc, argv);
    TestPasteGuard test;
    // qExec returns nonzero when a test fails, which becomes the exit code a test runner sees.
    return QTest::qExec(&test, argc, argv);
}
#include "test_paste_guard.moc"
