#pragma once

#include "updater/product_identity.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// Fixed names of the product and of the update machinery, and the settings an update run works
// with. Any thread.

inline const QString VERSION_TEXT = QStringLiteral(TESSALINE_VERSION_TEXT);
inline const QString UPDATE_USER_AGENT = PRODUCT_ID + QLatin1Char('/') + VERSION_TEXT;
inline const QString UPDATE_STATE_NAME = QStringLiteral("update_state.json");
// The operator's configuration, data, sessions, logs and caches: an update never touches them.
inline const QStringList PRESERVED_UPDATE_NAMES = {
    QStringLiteral("config.json"),    QStringLiteral("data"),
    QStringLiteral("logs"),           QStringLiteral("cache"),
    QStringLiteral("sessions"),       QStringLiteral("workspace_cache"),
    QStringLiteral("deleted_sessions"), QStringLiteral("listener_sessions")};
inline const QStringList LEGACY_MANAGED_CLIENT_NAMES = {QStringLiteral("telegramTessaline")};
// Written into the program folder by each update: the top-level entries it installed, which the
// next update may remove. Anything else beside the executable belongs to the operator.
// A JSON array of names, so no name can be split or trimmed into the operator's files.
inline const QString INSTALL_RECORD_NAME = QStringLiteral("installed_files.json");

// Which script form stages the update: PowerShell on Windows, a POSIX shell script elsewhere.
enum class UpdateScriptKind { PowerShell, Posix };

struct UpdateSettings {
    // "https://<host>/update.json"; empty when the build names no update server.
    QString manifest_url;
    // The Ed25519 public key (PEM, SubjectPublicKeyInfo) manifests must verify against.
    QByteArray public_key_pem;
    // The packaged client (true) or a development run from the source tree (false).
    bool packaged = false;
    // The program folder (resolved), the running executable and the system's temporary folder.
    QString program_dir;
    QString executable_path;
    QString temp_dir;
    qint64 process_id = 0;
    UpdateScriptKind script_kind = UpdateScriptKind::Posix;
};

// The settings of this build and process: host, key and packaging from the build, folders and ids
// from the running process.
UpdateSettings build_update_settings();

// The settings in force: the ones set by set_update_settings, else build_update_settings().
UpdateSettings update_settings();
// Replaces the settings in force (tests, and tools that stage for another folder).
void set_update_settings(const UpdateSettings &settings);
void reset_update_settings();

bool is_frozen_build();
bool update_server_configured();

// "{PRODUCT_NAME} {VERSION_TEXT}" trimmed, and the same for another version.
QString expected_client_name();
QString client_name_for_version(const QString &version);
// The executable's file name for a client name in this script form (".exe" for PowerShell).
QString client_executable_name(const QString &client_name, UpdateScriptKind kind);

// The product display name, optionally followed by white space, "V" and 2 to 4 dot-separated numbers,
// or a legacy name; a trailing ".exe" (any case) is ignored.
bool is_managed_client_name(const QString &file_name);

// Texts of the updater that have no other home.
inline const QString NO_UPDATE_SERVER_TEXT = QStringLiteral("当前版本未配置更新服务器，无法检查更新。");
