// AppEventBus: each emitting operation raises its own signal, and only that one.

#include "core/event_bus.h"

#include <QSignalSpy>
#include <QtTest>

#include <functional>

using Emit = std::function<void(AppEventBus &)>;
// The data table holds its cells as type-erased values, so the callable type has to be known to
// Qt's metatype system before addColumn and QFETCH can carry it.
Q_DECLARE_METATYPE(Emit)

class TestEventBus : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // signal_index is a position in the spies list of the test below, so the two orders must
    // change together.
    void each_operation_raises_its_signal_data() {
        QTest::addColumn<Emit>("emit_it");
        QTest::addColumn<int>("signal_index");
        QTest::newRow("templates") << Emit(&AppEventBus::emit_templates_changed) << 0;
        QTest::newRow("workbench accounts") << Emit(&AppEventBus::emit_workbench_accounts_changed) << 1;
        QTest::newRow("listener accounts") << Emit(&AppEventBus::emit_listener_accounts_changed) << 2;
        QTest::newRow("listener config") << Emit(&AppEventBus::emit_listener_config_changed) << 3;
        QTest::newRow("review items") << Emit(&AppEventBus::emit_review_items_changed) << 4;
        // This operation takes an argument, which a plain member pointer called with only the bus
        // could not supply, so a lambda binds it.
        QTest::newRow("cache invalidated")
            << Emit([](AppEventBus &bus) { bus.emit_workbench_cache_invalidated(QStringLiteral("acc/1")); })
            << 5;
    }

    void each_operation_raises_its_signal() {
        QFETCH(Emit, emit_it);
        QFETCH(int, signal_index);
        AppEventBus bus;
        QSignalSpy templates(&bus, &AppEventBus::templates_changed);
        QSignalSpy workbench(&bus, &AppEventBus::workbench_accounts_changed);
        QSignalSpy listener_accounts(&bus, &AppEventBus::listener_accounts_changed);
        QSignalSpy listener_config(&bus, &AppEventBus::listener_config_changed);
        QSignalSpy review(&bus, &AppEventBus::review_items_changed);
        QSignalSpy cache(&bus, &AppEventBus::workbench_cache_invalidated);
        QList<QSignalSpy *> spies = {&templates,       &workbench, &listener_accounts,
                                     &listener_config, &review,    &cache};
        emit_it(bus);  // delivered synchronously: no event loop turn needed
        // Going through all the spies also catches an extra signal: for index 2 the expected
        // counts are 0, 0, 1, 0, 0, 0.
        for (int i = 0; i < spies.size(); ++i)
            QCOMPARE(spies[i]->count(), i == signal_index ? 1 : 0);
        // Only the last row carries a payload, which has to arrive unchanged.
        if (signal_index == 5)
            QCOMPARE(cache.takeFirst().at(0).toString(), QStringLiteral("acc/1"));
    }

    void absent_session_name_is_empty_text() {
        AppEventBus bus;
        QSignalSpy cache(&bus, &AppEventBus::workbench_cache_invalidated);
        // Leaving the argument out must still raise the signal exactly once; the comparison below
        // accepts a null or an empty string, as QString treats them as equal.
        bus.emit_workbench_cache_invalidated();
        QCOMPARE(cache.count(), 1);
        QCOMPARE(cache.takeFirst().at(0).toString(), QString());
    }
};

QTEST_GUILESS_MAIN(TestEventBus)
#include "test_event_bus.moc"
