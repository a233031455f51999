#pragma once

#include "updater/manifest_reader.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>

// The signed update manifest: its Ed25519 check, fetching it, and the skip-for-days state. Failures
// throw AppError with the operator's text. Any thread; the fetching functions block and belong on a
// worker thread.

qint64 current_version_code();

// Verifies `manifest`'s signature against the PEM public key; throws the texts above.
void _verify_manifest_signature(const QJsonObject &manifest, const QByteArray &public_key_pem);

// Reads a fetched manifest body (see read_update_manifest), verified against the PEM public key.
UpdateInfo parse_update_manifest(const QByteArray &body, const QUrl &manifest_url,
                                 const QByteArray &public_key_pem);

// Fetches and checks the manifest named by the update settings. Without an update server it throws
// NO_UPDATE_SERVER_TEXT and opens no connection.
UpdateInfo fetch_update_info(std::chrono::milliseconds timeout = std::chrono::seconds(8));
// The update when it is newer than the running version, else none.
std::optional<UpdateInfo> get_update_if_available(std::chrono::milliseconds timeout = std::chrono::seconds(8));

// The skip-for-days choice, kept in "update_state.json" in the data folder.
bool should_skip_auto_prompt(const UpdateInfo &info);
void remember_skip_for_days(const UpdateInfo &info, int days = 7);
