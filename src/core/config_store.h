#pragma once

#include <QJsonObject>
#include <QString>
#include <utility>

// config.json next to the executable. Every call reads the file again; there is no cache.
// Any thread. Failures to create the folder or write the file are thrown to the caller.

// `data` as UTF-8 JSON text indented by two, non-ASCII kept as itself.
QByteArray json_text_indent_2(const QJsonObject &data);

// The defaults overlaid with the file's top-level keys; a missing or unreadable file gives the defaults.
QJsonObject load_config();

// Writes `data` as the whole file (indented, UTF-8, non-ASCII kept as itself). Returns the file's path.
QString save_config(const QJsonObject &data);

// (API id, API hash); (0, "") when nothing usable is stored. The hash comes back in plain text.
std::pair<qint64, QString> get_api_credentials();

// Stores one credentials entry, the hash in its protected form, keeping every other key of the file.
// A non-numeric id throws AppError and writes nothing. Returns the file's path.
QString save_api_credentials(const QString &api_id, const QString &api_hash);

bool has_api_credentials();
