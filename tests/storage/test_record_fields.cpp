// Records declared once: the generic map / JSON / item-role conversions of a field table, and the
// stored records keeping every key they had.

#include "core/record_fields.h"
#include "storage/records.h"

#include <QJsonDocument>
#include <QtTest>

namespace {

// Sample holds this record directly, in a list and in a list of lists, so converting a Sample has
// to recurse into Cell's own table.
struct Cell {
    QString text;
    qint64 data = 0;

    bool operator==(const Cell &) const = default;
    RECORD_CONVERSIONS(Cell)
};

// Every kind of member a record may have, with defaults that differ from the zero values.
struct Sample {
    qint64 id = 0;
    int count = 5;
    QString title;
    bool enabled = true;
    double ratio = 1.5;
    QStringList tags;
    std::optional<QString> photo;
    std::optional<qint64> reply_to;
    Cell cell;
    QList<Cell> cells;
    QList<QList<Cell>> grid;  // rows of cells, like a message's button rows
    QList<int> numbers;
    QString stamped_at;

    // Compares every member, including ones added later. A member left out of the field table
    // therefore fails the round trip once full_sample() gives it a value other than its default.
    bool operator==(const Sample &) const = default;
    RECORD_CONVERSIONS(Sample)
};

}  // namespace

const RecordFields<Cell> &Cell::fields() {
    using R = Cell;
    // Built once, on the first call, and shared afterwards, so references to the table stay valid.
    static const RecordFields<R> table{RECORD_FIELD(text), RECORD_FIELD(data)};
    return table;
}

const RecordFields<Sample> &Sample::fields() {
    using R = Sample;
    // The first and last entries are only written: kind is a fixed text, title_length is computed
    // from title, and reading ignores both. An empty stamped_at is left out of the map. The order
    // of entries also matters, because a field's item role is the first role plus its index here.
    static const RecordFields<R> table{
        record_constant<R>("kind", QStringLiteral("sample")),
        RECORD_FIELD(id),
        RECORD_FIELD(count),
        RECORD_FIELD(title),
        RECORD_FIELD(enabled),
        RECORD_FIELD(ratio),
        RECORD_FIELD(tags),
        RECORD_FIELD(photo),
        RECORD_FIELD(reply_to),
        RECORD_FIELD(cell),
        RECORD_FIELD(cells),
        RECORD_FIELD(grid),
        RECORD_FIELD(numbers),
        RECORD_FIELD(stamped_at, RecordFieldOption::OmitWhenEmpty),
        record_computed<R>("title_length", [](const R &r) { return QVariant(int(r.title.size())); })};
    return table;
}

namespace {

// Every member gets a value other than its default, so a field lost in a conversion cannot go
// unnoticed by falling back to the default.
Sample full_sample() {
    Sample s;
    // This is 2^53 + 1; passing through a double would turn it into 9007199254740992.
    s.id = 9007199254740993LL;  // beyond a double's exact integers: maps and JSON keep it exact
    s.count = -3;
    s.title = QStringLiteral("客户群");
    s.enabled = false;
    s.ratio = 0.25;
    s.tags = {QStringLiteral("a"), QStringLiteral("b")};
    s.photo = QStringLiteral("/tmp/p.jpg");
    s.reply_to = 77;
    s.cell = {QStringLiteral("ok"), 1};
    s.cells = {{QStringLiteral("x"), 2}, {QStringLiteral("y"), 3}};
    // The rows differ in length, two cells and one, so a conversion that flattened or transposed
    // the grid would not compare equal.
    s.grid = {{{QStringLiteral("r1c1"), 4}, {QStringLiteral("r1c2"), 5}}, {{QStringLiteral("r2c1"), 6}}};
    s.numbers = {4, 5};
    s.stamped_at = QStringLiteral("2026-01-02 03:04:05");
    return s;
}

}  // namespace

class TestRecordFields : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void map_and_json_forms_round_trip() {
        const Sample full = full_sample();
        const QVariantMap map = full.to_map();
        QCOMPARE(map.value("kind"), QVariant(QStringLiteral("sample")));
        QCOMPARE(map.value("enabled"), QVariant(0));  // flags are written the database's way
        QCOMPARE(map.value("cell").toMap().value("text"), QVariant(QStringLiteral("ok")));
        QCOMPARE(map.value("cells").toList().size(), 2);
        // Row 0, cell 1: nested lists keep their shape, and the innermost records become maps.
        QCOMPARE(map.value("grid").toList().value(0).toList().value(1).toMap().value("text"),
                 QVariant(QStringLiteral("r1c2")));
        QCOMPARE(map.value("numbers"), QVariant(QVariantList{4, 5}));
        // Computed from the three characters of the title; Sample has no member for it.
        QCOMPARE(map.value("title_length"), QVariant(3));
        // The map still contains kind and title_length, so this also shows that reading it back is
        // not disturbed by them.
        QCOMPARE(Sample::from_map(map), full);
        // Through JSON text and back, as a cache stores it.
        const QByteArray text = QJsonDocument(full.to_json()).toJson(QJsonDocument::Compact);
        const Sample back = Sample::from_json(QJsonDocument::fromJson(text).object());
        QCOMPARE(back, full);

        // Empty optionals are present as null; an empty omitted value is absent.
        const Sample bare;
        const QVariantMap bare_map = bare.to_map();
        QVERIFY(bare_map.contains("photo"));
        QVERIFY(bare_map.value("photo").isNull());
        QVERIFY(!bare_map.contains("stamped_at"));
        // The missing stamped_at reads back as the default empty string, so leaving it out loses
        // nothing.
        QCOMPARE(Sample::from_map(bare_map), bare);
        // A missing key would give Undefined here, so Null shows that the key is present.
        QCOMPARE(bare.to_json().value("reply_to").type(), QJsonValue::Null);
        QCOMPARE(Sample::from_json(bare.to_json()), bare);
    }

    // What arrives from SQL rows, JSON and other layers is read leniently; an absent key keeps the
    // member's default.
    void values_are_read_leniently_data() {
        QTest::addColumn<QVariantMap>("input");
        QTest::addColumn<QString>("key");
        // The expected value in its written form, as to_map() gives it after the input was read.
        // That is why flags appear as 1 or 0.
        QTest::addColumn<QVariant>("written");

        QTest::newRow("absent int keeps its default") << QVariantMap{} << "count" << QVariant(5);
        QTest::newRow("absent flag keeps its default") << QVariantMap{} << "enabled" << QVariant(1);
        QTest::newRow("absent double keeps its default") << QVariantMap{} << "ratio" << QVariant(1.5);
        // Blanks around the digits are ignored.
        QTest::newRow("numeric text") << QVariantMap{{"count", " 42 "}} << "count" << QVariant(42);
        // A whole number stored as a double, the usual form of a JSON number, still fits an
        // integer field.
        QTest::newRow("double as int") << QVariantMap{{"id", 12.0}} << "id" << QVariant(qint64(12));
        QTest::newRow("non-numeric text keeps the default")
            << QVariantMap{{"count", "abc"}} << "count" << QVariant(5);
        // For a number, null is treated like an absent key. Text differs: null makes it empty, as
        // in the title row below.
        QTest::newRow("null int keeps the default")
            << QVariantMap{{"count", QVariant()}} << "count" << QVariant(5);
        // The default is true, so a 0 can only come from recognising the word; matching "Yes"
        // further down shows that capitals are accepted.
        QTest::newRow("flag from text") << QVariantMap{{"enabled", "off"}} << "enabled" << QVariant(0);
        QTest::newRow("flag from yes") << QVariantMap{{"enabled", "Yes"}} << "enabled" << QVariant(1);
        QTest::newRow("flag from number") << QVariantMap{{"enabled", 0}} << "enabled" << QVariant(0);
        QTest::newRow("null text is empty")
            << QVariantMap{{"title", QVariant()}} << "title" << QVariant(QString());
        QTest::newRow("number as text")
            << QVariantMap{{"title", 12}} << "title" << QVariant(QStringLiteral("12"));
        QTest::newRow("double from text") << QVariantMap{{"ratio", "0.5"}} << "ratio" << QVariant(0.5);
        QTest::newRow("double from junk keeps the default")
            << QVariantMap{{"ratio", "x"}} << "ratio" << QVariant(1.5);
        QTest::newRow("optional from a value")
            << QVariantMap{{"reply_to", "8"}} << "reply_to" << QVariant(qint64(8));
        // The 99 is dropped and the length is computed again from "ab", which gives 2.
        QTest::newRow("written-only keys are ignored")
            << QVariantMap{{"title_length", 99}, {"title", "ab"}} << "title_length" << QVariant(2);
        QTest::newRow("constants are ignored")
            << QVariantMap{{"kind", "other"}} << "kind" << QVariant(QStringLiteral("sample"));
    }

    void values_are_read_leniently() {
        QFETCH(QVariantMap, input);
        QFETCH(QString, key);
        QFETCH(QVariant, written);
        // Reads and writes in one step, so a row fails if either direction treats the value
        // differently. Keys missing from the input do not matter, since only one key is compared.
        QCOMPARE(Sample::from_map(input).to_map().value(key), written);
    }

    void item_roles_follow_the_table() {
        const Sample full = full_sample();
        // Qt leaves roles from Qt::UserRole upwards to the application, so numbering from here
        // avoids the built-in ones.
        const int first = Qt::UserRole + 1;
        const auto &fields = Sample::fields();
        const QHash<int, QByteArray> names = fields.role_names(first);
        // Every key has a role, the constant and the computed one included.
        QCOMPARE(names.size(), fields.keys().size());
        const QVariantMap map = full.to_map();
        // Each role must give the same value as the map under that role's name. This needs the
        // full sample: with an empty stamped_at the map would have no such key.
        for (auto it = names.cbegin(); it != names.cend(); ++it)
            QCOMPARE(fields.role_value(full, it.key(), first), map.value(QString::fromUtf8(it.value())));
        // Roles are consecutive, so a role is found by adding the field's index to the first role.
        QCOMPARE(names.value(first + int(fields.index_of("title"))), QByteArray("title"));
        // One below the first role and one past the last both give an invalid variant, so a model
        // can pass on roles it does not know.
        QVERIFY(!fields.role_value(full, first - 1, first).isValid());
        QVERIFY(!fields.role_value(full, first + int(names.size()), first).isValid());
        QCOMPARE(fields.value(full, "title"), QVariant(QStringLiteral("客户群")));
        // An unknown key also gives an invalid variant and does not throw.
        QVERIFY(!fields.value(full, "missing").isValid());
    }

    // Every stored record writes exactly the keys it wrote before its fields were tabulated.
    void stored_records_keep_their_keys_data() {
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QStringList>("expected");
        // QVariantMap keeps its keys sorted, so this list comes out in order whatever the order of
        // the field table.
        auto keys = [](const QVariantMap &map) { return map.keys(); };
        // Sorts the expected names to match, which lets the rows below list them in a readable
        // order.
        auto sorted = [](QStringList list) {
            list.sort();
            return list;
        };
        // A default-constructed record is used for these rows, so they show the keys that are
        // written even when nothing has been set.
        QTest::newRow("AccountRecord")
            << keys(AccountRecord{}.to_map())
            << sorted({"id", "session_name", "account_type", "phone", "user_id", "username", "first_name",
                       "last_name", "proxy_id", "is_active", "created_at", "updated_at"});
        QTest::newRow("TemplateRecord") << keys(TemplateRecord{}.to_map())
                                        << sorted({"id", "name", "template_type", "content", "media_path",
                                                   "enabled", "created_at", "updated_at"});
        QTest::newRow("ListenerConfig")
            << keys(ListenerConfig{}.to_map())
            << sorted({"id", "listener_session", "source_group_id", "source_group_link", "source_group_title",
                       "last_message_id", "enabled", "heartbeat_seconds", "auto_join_source_for_user_id",
                       "updated_at"});
        // Both time stamps are empty here and are left out, leaving nine keys. The next row sets
        // them and expects eleven.
        QTest::newRow("ProxyRow without stamps") << keys(ProxyRow{}.to_map())
                                                 << sorted({"id", "name", "proxy_type", "host", "port",
                                                            "username", "password", "enabled", "note"});
        ProxyRow stamped;
        stamped.created_at = stamped.updated_at = QStringLiteral("2026-01-01 00:00:00");
        QTest::newRow("ProxyRow with stamps")
            << keys(stamped.to_map())
            << sorted({"id", "name", "proxy_type", "host", "port", "username", "password", "enabled", "note",
                       "created_at", "updated_at"});
        QTest::newRow("DialogPref") << keys(DialogPref{}.to_map())
                                    << sorted({"session_name", "peer_id", "pinned", "muted", "blocked",
                                               "hidden", "pinned_at", "updated_at"});
        QTest::newRow("CapturedMessage")
            << keys(CapturedMessage{}.to_map())
            << sorted({"id", "listener_session", "chat_id", "message_id", "sender_id", "sender_name",
                       "sender_username", "text_content", "message_time", "raw_json", "created_at"});
        QTest::newRow("ReviewItem") << keys(ReviewItem{}.to_map())
                                    << sorted({"id", "username", "customer_name", "source_chat_id",
                                               "source_message_id", "source_message_time", "source_text",
                                               "status", "assigned_session", "assigned_slot", "template_id",
                                               "round_no", "result_text", "created_at", "updated_at"});
        // The used slots and sessions are written twice, once as JSON text and once as lists, so
        // both pairs of keys are expected.
        QTest::newRow("RoundRobinState") << keys(RoundRobinState{}.to_map())
                                         << sorted({"id", "round_no", "used_slots_json", "used_sessions_json",
                                                    "used_slots", "used_sessions", "updated_at"});
        QTest::newRow("RoundRobinSlot")
            << keys(RoundRobinSlot{}.to_map()) << sorted({"round_no", "slot", "session_name"});
        QTest::newRow("RuntimeFlag") << keys(RuntimeFlag{}.to_map())
                                     << sorted({"session_name", "forced_status", "note", "updated_at"});
    }

    void stored_records_keep_their_keys() {
        QFETCH(QStringList, keys);
        QFETCH(QStringList, expected);
        // An exact comparison: an extra key fails just like a missing one. Adding a field to a
        // record means adding it to its row above.
        QCOMPARE(keys, expected);
    }

    // The rules that are not plain member copies.
    void stored_records_keep_their_rules() {
        RoundRobinState state;
        // Deliberately out of numeric order: both written forms must keep 2 before 1.
        state.used_slots = {2, 1};
        state.used_sessions = {QStringLiteral("b1"), QStringLiteral("甲")};
        const QVariantMap map = state.to_map();
        QCOMPARE(map.value("used_slots_json"), QVariant(QStringLiteral("[2,1]")));
        // Characters outside ASCII are written as they are, not as escape sequences, and the JSON
        // has no added blanks.
        QCOMPARE(map.value("used_sessions_json"), QVariant(QStringLiteral("[\"b1\",\"甲\"]")));
        QCOMPARE(map.value("used_slots"), QVariant(QVariantList{2, 1}));
        // The id was never set in this test, yet 1 is written; ListenerConfig below does the same.
        QCOMPARE(map.value("id"), QVariant(1));

        QCOMPARE(ListenerConfig{}.to_map().value("id"), QVariant(1));
        QCOMPARE(ListenerConfig::from_map({}).heartbeat_seconds, 5);
        // An absent status keeps the default, but the null one on the next line overwrites it with
        // an empty string. A row read without that column therefore differs from a row holding
        // NULL.
        QCOMPARE(ReviewItem::from_map({}).status, QStringLiteral("pending_review"));
        QCOMPARE(ReviewItem::from_map({{"status", QVariant()}}).status, QString());
        // Active unless told otherwise: an absent key leaves the account active, and an explicit 0
        // turns it off.
        QVERIFY(AccountRecord::from_map({}).is_active);
        QVERIFY(!AccountRecord::from_map({{"is_active", 0}}).is_active);
        QCOMPARE(AccountRecord{}.to_map().value("is_active"), QVariant(1));
    }
};

// The test class is declared in a source file, so the moc output for its Q_OBJECT has to be
// included after it, as on the next line.
QTEST_GUILESS_MAIN(TestRecordFields)
#include "test_record_fields.moc"
