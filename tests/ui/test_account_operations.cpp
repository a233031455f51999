#include <QtTest>
class TestAccountOperations : public QObject {
    Q_OBJECT
};
QTEST_MAIN(TestAccountOperations)
#include "test_account_operations.moc"
