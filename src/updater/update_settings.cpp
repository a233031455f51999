/*
 * Gathers what an update run needs to know about this build and process, and builds and recognises
 * versioned client names. The packaging and server checks read through update_settings(), which
 * returns the stored override whole or computes fresh values on each call. One mutex guards the
 * override, the only state shared here.
 */
#include "updater/update_settings.h"

#include "core/paths.h"
#include "updater/update_build_settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <mutex>
#include <optional>

namespace {

std::mutex settings_mutex;
std::optional<UpdateSettings> settings_override;

}  // namespace

UpdateSettings build_update_settings() {
    UpdateSettings settings;
    const QString host = QString::fromUtf8(update_build::HOST).trimmed();
    if (!host.isEmpty())
        settings.manifest_url = QStringLiteral("https://%1/update.json").arg(host);
    settings.public_key_pem = QByteArray(update_build::PUBLIC_KEY_PEM).trimmed();
    settings.packaged = update_build::PACKAGED;
    settings.program_dir = QFileInfo(app_root()).canonicalFilePath();
    // canonicalFilePath() gives an empty string for a path that does not exist; the cleaned
    // absolute path then stands in.
    if (settings.program_dir.isEmpty())
        settings.program_dir = QDir::cleanPath(QFileInfo(app_root()).absoluteFilePath());
    // Without an application object the executable path stays empty and the process id stays 0.
    if (QCoreApplication::instance()) {
        settings.executable_path = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
        settings.process_id = QCoreApplication::applicationPid();
    }
    settings.temp_dir = QDir::tempPath();
#ifdef Q_OS_WIN
    settings.script_kind = UpdateScriptKind::PowerShell;
#else
    settings.script_kind = UpdateScriptKind::Posix;
#endif
    return settings;
}

UpdateSettings update_settings() {
    {
        std::lock_guard lock(settings_mutex);
        if (settings_override)
            return *settings_override;
    }
    return build_update_settings();
}

void set_update_settings(const UpdateSettings &settings) {
    std::lock_guard lock(settings_mutex);
    settings_override = settings;
}

void reset_update_settings() {
    std::lock_guard lock(settings_mutex);
    settings_override.reset();
}

bool is_frozen_build() {
    return update_settings().packaged;
}

bool update_server_configured() {
    return !update_settings().manifest_url.isEmpty();
}

QString expected_client_name() {
    return client_name_for_version(VERSION_TEXT);
}

QString client_name_for_version(const QString &version) {
    // Trimming drops the trailing space left by an empty version.
    return (PRODUCT_NAME + QLatin1Char(' ') + version).trimmed();
}

QString client_executable_name(const QString &client_name, UpdateScriptKind kind) {
    return kind == UpdateScriptKind::PowerShell ? client_name + QStringLiteral(".exe") : client_name;
}

bool is_managed_client_name(const QString &file_name) {
    // The version part needs at least one dot: the product name followed by " V1.2.exe" loses its
    // suffix and matches, while " V1" or " V1.2.3.4.5" does not. The \A and \z anchors refuse
    // extra text on either side.
    static const QRegularExpression managed(
        QStringLiteral("\\A%1(?:\\s*V\\d+(?:\\.\\d+){1,3})?\\z").arg(QRegularExpression::escape(PRODUCT_NAME)),
        QRegularExpression::UseUnicodePropertiesOption);
    QString name = file_name;
    if (name.endsWith(QStringLiteral(".exe"), Qt::CaseInsensitive))
        name.chop(4);
    name = name.trimmed();
    return managed.match(name).hasMatch() || LEGACY_MANAGED_CLIENT_NAMES.contains(name);
}
