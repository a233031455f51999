/*
 * Drives the template editor dialog and the templates tab through their own widgets, with a
 * Storage under a temporary root and an AppEventBus between them. The dialog cases compare
 * payload() with what was typed or loaded. The tab cases replace exec_editor so that no modal
 * editor blocks, click the buttons, then spin the event loop until templates_changed has come
 * round. Picker listens at the far end of that path, so its names also show that a change was
 * already stored when the signal went out.
 */
#include "core/event_bus.h"
#include "storage/storage.h"
#include "support/coro_harness.h"
#include "support/temp_root.h"
#include "ui/config/config_tools_page.h"
#include "ui/config/templates_tab.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

using test_support::spin_until;

namespace {

// Flattens the list to its row texts in display order, so one comparison covers the row count, the
// order and the wording.
QStringList list_texts(const QListWidget *list) {
    QStringList texts;
    for (int i = 0; i < list->count(); ++i)
        texts << list->item(i)->text();
    return texts;
}

// A stand-in for the workbench's template picker: it follows the bus and re-reads the enabled ones.
struct Picker {
    // Rebuilt from storage on each signal and limited to enabled rows, so a disabled template
    // shows up in the tab's list but not here.
    QStringList names;
    // Counts signals, not rows: the tests wait for an exact value, so an operation that announced
    // twice would not go unnoticed.
    int refreshes = 0;
    // The lambda holds this and a reference to storage, so the Picker must stay where it was
    // built, and both must be alive whenever the bus emits. Using the bus as context object ends
    // the connection with the bus.
    Picker(AppEventBus &bus, Storage &storage) {
        QObject::connect(&bus, &AppEventBus::templates_changed, &bus, [this, &storage] {
            ++refreshes;
            names.clear();
            for (const TemplateRecord &row : storage.get_templates())
                if (row.enabled)
                    names << row.name;
        });
    }
};

}  // namespace

// Qt Test runs the private slots in declaration order. A slot whose name ends in _data is not a
// test itself: it fills the table for the slot of the same name without that ending.
class TestTemplatesTab : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void editor_payload_data();
    void editor_payload();
    void editor_fills_from_row();
    void choose_media_keeps_path_when_cancelled();
    void add_edit_delete_follow_bus();
    void edit_and_delete_without_selection_do_nothing();
    void config_page_tab_order();
};

void TestTemplatesTab::editor_payload_data() {
    // The column names and types must match the QFETCH lines in editor_payload, because they are
    // looked up by name at run time. The want_ columns hold the fields that payload() may change;
    // content and enabled are expected back as given.
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("type_index");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("content");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("want_name");
    QTest::addColumn<QString>("want_type");
    QTest::addColumn<QString>("want_path");

    // Three blanks trim to nothing, and an empty name becomes the default one.
    QTest::newRow("blank name defaults") << "   " << 0 << "" << "hi" << true << "未命名模版" << "text" << "";
    // The name loses its outer blanks, while content keeps its leading and trailing blanks and the
    // empty line in the middle.
    QTest::newRow("name trimmed, content kept") << "  欢迎 " << 0 << "" << "  第一行\n\n第三行  " << true << "欢迎"
                                                << "text" << "";
    // Index 1 is the file type. A path of two blanks trims to an empty one, and the payload is
    // still produced with type file.
    QTest::newRow("file without path saved as is") << "图" << 1 << "  " << "" << false << "图" << "file" << "";
    // Only the ends of the path are trimmed, so the blank inside "a b.png" stays. A text template
    // keeps its path too.
    QTest::newRow("text with path not cross-checked")
        << "混" << 0 << " /tmp/a b.png " << "x" << true << "混" << "text" << "/tmp/a b.png";
}

void TestTemplatesTab::editor_payload() {
    QFETCH(QString, name);
    QFETCH(int, type_index);
    QFETCH(QString, path);
    QFETCH(QString, content);
    QFETCH(bool, enabled);
    QFETCH(QString, want_name);
    QFETCH(QString, want_type);
    QFETCH(QString, want_path);

    // The dialog is filled through its widgets and never executed, so payload() has to read the
    // widgets' present state and cannot depend on the dialog being accepted.
    TemplateEditDialog dialog;
    QCOMPARE(dialog.windowTitle(), QStringLiteral("编辑消息模版"));
    QVERIFY(dialog.enabled_box->isChecked());  // a new template starts enabled
    dialog.name_edit->setText(name);
    dialog.type_combo->setCurrentIndex(type_index);
    dialog.media_edit->setText(path);
    dialog.content_edit->setPlainText(content);
    dialog.enabled_box->setChecked(enabled);
    const TemplateRecord payload = dialog.payload();
    QCOMPARE(payload.name, want_name);
    QCOMPARE(payload.template_type, want_type);
    QCOMPARE(payload.media_path, want_path);
    QCOMPARE(payload.content, content);
    QCOMPARE(payload.enabled, enabled);
}

void TestTemplatesTab::editor_fills_from_row() {
    TemplateRecord row;
    row.id = 4;
    row.name = QStringLiteral("附件");
    row.template_type = QStringLiteral("odd");  // unknown type: the first entry
    // The final line break must survive the trip through the plain text edit, since content is not
    // trimmed.
    row.content = QStringLiteral("a\nb\n");
    row.media_path = QStringLiteral("/x/y.jpg");
    row.enabled = false;
    TemplateEditDialog dialog(row);
    QCOMPARE(dialog.type_combo->currentIndex(), 0);
    QCOMPARE(dialog.content_edit->toPlainText(), QStringLiteral("a\nb\n"));
    QVERIFY(!dialog.enabled_box->isChecked());
    const TemplateRecord payload = dialog.payload();
    QCOMPARE(payload.name, row.name);
    QCOMPARE(payload.content, row.content);
    QCOMPARE(payload.media_path, row.media_path);

    // The same row with a known type, so selecting by type is seen to work and the first entry
    // above is only the fallback.
    row.template_type = QStringLiteral("file");
    TemplateEditDialog file_dialog(row);
    QCOMPARE(file_dialog.type_combo->currentData().toString(), QStringLiteral("file"));
}

void TestTemplatesTab::choose_media_keeps_path_when_cancelled() {
    TemplateEditDialog dialog;
    dialog.media_edit->setText(QStringLiteral("/old"));
    // Replaces the file chooser, so the click opens no native window. An empty string stands for a
    // cancelled choice and must leave the old path alone.
    dialog.pick_file = [](QWidget *) { return QString(); };
    dialog.media_btn->click();
    QCOMPARE(dialog.media_edit->text(), QStringLiteral("/old"));
    dialog.pick_file = [](QWidget *) { return QStringLiteral("/new/file.pdf"); };
    // click() runs the connected slot before it returns, so the new text can be compared without
    // spinning the event loop.
    dialog.media_btn->click();
    QCOMPARE(dialog.media_edit->text(), QStringLiteral("/new/file.pdf"));
}

void TestTemplatesTab::add_edit_delete_follow_bus() {
    test_support::TempRoot root;
    Storage storage(root.file(QStringLiteral("t.db")));
    AppEventBus bus;
    Picker picker(bus, storage);
    TemplatesTab tab(&storage, &bus);
    QVERIFY(spin_until([&] { return tab.list->count() == 0 && !tab.current_id; }));

    // Add two: one with an empty name, one disabled.
    QList<std::function<void(TemplateEditDialog &)>> fills{
        [](TemplateEditDialog &d) { d.content_edit->setPlainText(QStringLiteral("行一\n行二")); },
        [](TemplateEditDialog &d) {
            d.name_edit->setText(QStringLiteral("停用"));
            d.enabled_box->setChecked(false);
        },
    };
    for (const auto &fill : fills) {
        // The lambda takes its own copy of fill, because the tab keeps exec_editor after this pass
        // of the loop. Returning true stands for an accepted dialog.
        tab.exec_editor = [fill](TemplateEditDialog &d) {
            fill(d);
            return true;
        };
        // Waiting for exactly one more refresh finishes the first add before the second begins,
        // which keeps the ids predictable: 1, then 2.
        const int before = picker.refreshes;
        tab.add_btn->click();
        QVERIFY(spin_until([&] { return picker.refreshes == before + 1; }));
    }
    // The tab lists both rows with their ids, but the picker gets only #1, because #2 was saved
    // disabled.
    QCOMPARE(list_texts(tab.list), (QStringList{QStringLiteral("#1  未命名模版"), QStringLiteral("#2  停用")}));
    QCOMPARE(picker.names, QStringList{QStringLiteral("未命名模版")});
    QCOMPARE(storage.get_template(1)->content, QStringLiteral("行一\n行二"));

    // A rejected editor changes nothing and announces nothing.
    tab.exec_editor = [](TemplateEditDialog &d) {
        d.name_edit->setText(QStringLiteral("不要"));
        return false;
    };
    tab.add_btn->click();
    // Gives work that is already queued a chance to run, so that a wrong save or signal could show
    // before the counts are compared.
    QCoreApplication::processEvents();
    QCOMPARE(storage.get_templates().size(), 2);
    QCOMPARE(picker.refreshes, 2);

    // Edit the disabled one: the editor sees the stored row, and enabling it reaches the picker.
    tab.list->setCurrentRow(1);
    QCOMPARE(tab.current_id, std::optional<qint64>(2));
    QString seen_name;
    tab.exec_editor = [&seen_name](TemplateEditDialog &d) {
        seen_name = d.name_edit->text();
        d.name_edit->setText(QStringLiteral("启用了"));
        d.enabled_box->setChecked(true);
        return true;
    };
    tab.edit_btn->click();
    QVERIFY(spin_until([&] { return picker.refreshes == 3; }));
    QCOMPARE(seen_name, QStringLiteral("停用"));
    QCOMPARE(picker.names, (QStringList{QStringLiteral("未命名模版"), QStringLiteral("启用了")}));
    QCOMPARE(list_texts(tab.list), (QStringList{QStringLiteral("#1  未命名模版"), QStringLiteral("#2  启用了")}));
    QVERIFY(!tab.current_id);  // the reload cleared the list

    // Delete removes at once, without a question.
    tab.list->setCurrentRow(0);
    tab.delete_btn->click();
    QVERIFY(spin_until([&] { return picker.refreshes == 4; }));
    QCOMPARE(picker.names, QStringList{QStringLiteral("启用了")});
    QCOMPARE(list_texts(tab.list), QStringList{QStringLiteral("#2  启用了")});

    // The newest is listed last.
    tab.exec_editor = [](TemplateEditDialog &d) {
        d.name_edit->setText(QStringLiteral("新"));
        return true;
    };
    tab.add_btn->click();
    QVERIFY(spin_until([&] { return picker.refreshes == 5; }));
    // Id 1 was deleted, yet the new row gets 3: the freed number is not used again.
    QCOMPARE(list_texts(tab.list), (QStringList{QStringLiteral("#2  启用了"), QStringLiteral("#3  新")}));
}

void TestTemplatesTab::edit_and_delete_without_selection_do_nothing() {
    test_support::TempRoot root;
    Storage storage(root.file(QStringLiteral("t.db")));
    TemplateRecord row;
    row.name = QStringLiteral("留");
    // Saving under id 0 creates a row. It is written before the tab exists and without the bus, so
    // the spy starts from zero signals.
    storage.save_template(0, row);
    AppEventBus bus;
    QSignalSpy changed(&bus, &AppEventBus::templates_changed);
    TemplatesTab tab(&storage, &bus);
    QVERIFY(spin_until([&] { return tab.list->count() == 1; }));
    bool editor_opened = false;
    // Would accept the dialog if it were opened, so an edit that ignored the missing selection
    // would be caught by the flag.
    tab.exec_editor = [&editor_opened](TemplateEditDialog &) {
        editor_opened = true;
        return true;
    };
    // Row -1 clears the current item, so both buttons are clicked with nothing selected.
    tab.list->setCurrentRow(-1);
    tab.edit_btn->click();
    tab.delete_btn->click();
    // There is no event to wait for when nothing should happen, so the loop runs for a fixed time
    // before the checks.
    test_support::spin_for(std::chrono::milliseconds(50));
    QVERIFY(!editor_opened);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(storage.get_templates().size(), 1);
}

void TestTemplatesTab::config_page_tab_order() {
    test_support::TempRoot root;
    Storage storage(root.file(QStringLiteral("t.db")));
    AppEventBus bus;
    ConfigToolsPage page(&storage, nullptr, &bus, nullptr, nullptr);
    QStringList titles;
    for (int i = 0; i < page.menu->count(); ++i)
        titles << page.menu->item(i)->text();
    // Only the first two titles are compared, so entries further down can change without breaking
    // this test.
    QCOMPARE(titles.mid(0, 2), (QStringList{QStringLiteral("API设置"), QStringLiteral("消息模版")}));
    // Menu row 1 and pages index 1 must belong together, or the template entry would open another
    // page.
    QVERIFY(qobject_cast<TemplatesTab *>(page.pages.at(1)));
}

QTEST_MAIN(TestTemplatesTab)
#include "test_templates_tab.moc"
