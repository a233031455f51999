/*
 * Maps each operation name to a small adapter that unpacks a positional QVariantList, calls one
 * Storage method and boxes the answer as a QVariant. The helpers above the table settle how a
 * missing or null argument reads: as a fallback, an empty optional or an empty list. The adapters
 * capture nothing and work on the Storage reference they are handed, so the table itself holds no
 * database state. Argument positions exist only inside the adapters, so a changed Storage
 * signature has to be followed here and by whoever builds the list.
 */
#include "storage/db_writer.h"

#include "storage/storage.h"

#include <optional>

// The Storage operations the workbench runs through the writer by name. Arguments are positional, in
// the order of the Storage signature; a missing or null trailing argument takes the operation's
// default. Records come back as QVariant::fromValue of their struct (lists as QList), an absent
// record as a null QVariant, operations without a result as a null QVariant.

namespace {

// The fallback covers only absent or null values. A value that is present but cannot be converted
// comes back from QVariant as a default T: with a fallback of 300, the text "abc" read as int
// gives 0, not 300.
template <typename T>
T arg(const QVariantList &args, int index, T fallback = {}) {
    if (index >= args.size() || args[index].isNull())
        return fallback;
    return args[index].value<T>();
}

// Keeps "not given" apart from a real zero or empty string: a passed 0 arrives as an optional
// holding 0, a null as nullopt.
template <typename T>
std::optional<T> optional_arg(const QVariantList &args, int index) {
    if (index >= args.size() || args[index].isNull())
        return std::nullopt;
    return args[index].value<T>();
}

// Besides a real string list, toStringList accepts a QVariantList of strings, and turns a single
// string into a list of one.
QStringList string_list_arg(const QVariantList &args, int index) {
    if (index >= args.size() || args[index].isNull())
        return {};
    return args[index].toStringList();
}

template <typename T>
QVariant optional_result(const std::optional<T> &value) {
    return value ? QVariant::fromValue(*value) : QVariant();
}

}  // namespace

// The table is built on the first call, which C++ makes thread-safe for a local static, and the
// returned reference stays valid until the program ends.
const QHash<QString, DBWriter::StorageOperation> &DBWriter::storage_operations() {
    static const QHash<QString, StorageOperation> table = {
        {QStringLiteral("get_review_items"),
         [](Storage &s, const QVariantList &a) {
             // An empty argument list therefore asks for status "pending" with 300 as the second
             // argument.
             return QVariant::fromValue(
                 s.get_review_items(arg<QString>(a, 0, QStringLiteral("pending")), arg<int>(a, 1, 300)));
         }},
        {QStringLiteral("get_review_item"),
         [](Storage &s, const QVariantList &a) {
             return optional_result(s.get_review_item(arg<qint64>(a, 0)));
         }},
        {QStringLiteral("update_review_item_status"),
         [](Storage &s, const QVariantList &a) {
             // Positions 2 to 6 stay optional, so a call with just an id and a status passes five
             // nullopts.
             s.update_review_item_status(arg<qint64>(a, 0), arg<QString>(a, 1), optional_arg<QString>(a, 2),
                                         optional_arg<int>(a, 3), optional_arg<qint64>(a, 4),
                                         optional_arg<int>(a, 5), optional_arg<QString>(a, 6));
             return QVariant();
         }},
        {QStringLiteral("transition_review_item"),
         [](Storage &s, const QVariantList &a) {
             // The string list at position 1 moves the later arguments one place along compared
             // with update_review_item_status.
             return QVariant(s.transition_review_item(
                 arg<qint64>(a, 0), string_list_arg(a, 1), arg<QString>(a, 2), optional_arg<QString>(a, 3),
                 optional_arg<int>(a, 4), optional_arg<qint64>(a, 5), optional_arg<int>(a, 6),
                 optional_arg<QString>(a, 7)));
         }},
        {QStringLiteral("get_round_robin_state"),
         [](Storage &s, const QVariantList &) { return QVariant::fromValue(s.get_round_robin_state()); }},
        {QStringLiteral("reserve_round_robin_slot"),
         [](Storage &s, const QVariantList &a) {
             return QVariant::fromValue(s.reserve_round_robin_slot(string_list_arg(a, 0)));
         }},
        {QStringLiteral("get_template"),
         [](Storage &s, const QVariantList &a) {
             return optional_result(s.get_template(arg<qint64>(a, 0)));
         }},
        {QStringLiteral("get_captured_message"),
         [](Storage &s, const QVariantList &a) {
             return optional_result(
                 s.get_captured_message(arg<QString>(a, 0), arg<qint64>(a, 1), arg<QString>(a, 2)));
         }},
        {QStringLiteral("set_account_runtime_flag"),
         [](Storage &s, const QVariantList &a) {
             // The Storage call yields nothing to box, yet the adapter must still return a
             // QVariant to fit the table's common signature.
             s.set_account_runtime_flag(arg<QString>(a, 0), arg<QString>(a, 1), arg<QString>(a, 2));
             return QVariant();
         }},
        {QStringLiteral("clear_account_runtime_flag"),
         [](Storage &s, const QVariantList &a) {
             s.clear_account_runtime_flag(arg<QString>(a, 0));
             return QVariant();
         }},
        {QStringLiteral("get_message_history_cache"),
         [](Storage &s, const QVariantList &a) {
             return QVariant(s.get_message_history_cache(arg<QString>(a, 0), arg<QString>(a, 1)));
         }},
        {QStringLiteral("set_message_history_cache"),
         [](Storage &s, const QVariantList &a) {
             s.set_message_history_cache(arg<QString>(a, 0), arg<QString>(a, 1), arg<QString>(a, 2));
             return QVariant();
         }},
        {QStringLiteral("clear_message_history_cache"),
         [](Storage &s, const QVariantList &a) {
             s.clear_message_history_cache(arg<QString>(a, 0), arg<QString>(a, 1));
             return QVariant();
         }},
    };
    return table;
}
