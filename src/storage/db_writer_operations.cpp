#include "storage/db_writer.h"

// Filled in with the Storage operations the workbench names once Storage implements them.
const QHash<QString, DBWriter::StorageOperation> &DBWriter::storage_operations() {
    static const QHash<QString, StorageOperation> table;
    return table;
}
