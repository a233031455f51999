#pragma once

#include <QJsonObject>
#include <QString>

// A generated sandbox world for the workbench benchmarks: many workbench accounts, each with private
// dialogs and a history, some groups shared between accounts, and unread private messages on some
// accounts so their orbs alert.
struct WorkbenchWorldSpec {
    int accounts = 200;
    int customers = 60;              // people the accounts talk to
    int dialogs_per_account = 6;     // private dialogs of each account
    int messages_per_dialog = 8;
    int accounts_per_group = 10;     // every this many accounts share a basic group
    int alerting_accounts = 50;      // the first ones get an unread private message
    // Accounts [large_first, large_first + large_accounts) have large_dialogs private dialogs (at
    // most one per customer) of large_messages messages each instead.
    int large_first = 30;
    int large_accounts = 0;
    int large_dialogs = 60;
    int large_messages = 3;
    int latency_ms = 60;             // the world's delay per request
    bool listener = false;           // a listener account in a leads group where a source bot posts
    int lead_posts = 0;              // source-bot posts about the first customers, already in the group
    quint32 seed = 20260101;
};

// Generated session names, in account order: "bench/wb001", …
QString workbench_world_session(int account_index);
// The user id of account `account_index` (0-based).
qint64 workbench_world_user(int account_index);

// The listener account's session name, the source bot, the leads group (a supergroup) and
// customer `index` (0-based; username "buyer_{index + 1}").
QString workbench_world_listener_session();
qint64 workbench_world_source_bot();
qint64 workbench_world_leads_group();
qint64 workbench_world_customer(int index);

// The world in the sandbox file format (data/sandbox/README.md). Same spec, same world.
QJsonObject generate_workbench_world(const WorkbenchWorldSpec &spec);

// Writes the world to `path`; false when the file cannot be written.
bool write_workbench_world(const WorkbenchWorldSpec &spec, const QString &path);

// Makes `home` the program's application root (its key folder inside it, loopback only) and a world
// of `spec` written there as `file_name` its sandbox, for a benchmark that then starts the program's
// window in this process. False, with a note on stderr, when the world cannot be written.
bool install_workbench_world(const WorkbenchWorldSpec &spec, const QString &home, const QString &file_name);
