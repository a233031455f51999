/*
 * Reads and writes the JSON settings file and extracts the API credentials from it. Each read
 * starts from built-in defaults and lays the stored top-level keys over them, so callers get a
 * usable object even without a file. Saving credentials is a read, change and write of the whole
 * file, with the hash protected on the way in and revealed on the way out. No lock spans those
 * steps, and nothing is kept in memory between calls.
 */
#include "core/config_store.h"

#include "core/app_error.h"
#include "core/credential_protection.h"
#include "core/gui_wait_watch.h"
#include "core/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

namespace {

const QString KEY_API_CONFIGS = QStringLiteral("api_configs");
const QString KEY_API_ID = QStringLiteral("api_id");
const QString KEY_API_HASH = QStringLiteral("api_hash");
const QString KEY_UI = QStringLiteral("ui");

QJsonObject default_ui() {
    return QJsonObject{{QStringLiteral("theme"), QStringLiteral("telegram_dark")}};
}

QJsonObject default_config() {
    return QJsonObject{{KEY_API_CONFIGS, QJsonArray{}}, {KEY_UI, default_ui()}};
}

// Whole decimal number with optional sign, surrounding blanks ignored; nothing else converts.
std::optional<qint64> parse_integer(const QString &text) {
    // " 42 " gives 42, while "12a", an empty text and a number too large for 64 bits give nothing.
    bool ok = false;
    const qint64 value = text.trimmed().toLongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

// Accepts the id in whichever JSON type a hand-edited file holds. 0 stands for "no id", which is
// what has_api_credentials() tests for.
qint64 api_id_of(const QJsonValue &value) {
    if (value.isDouble()) {
        const double number = value.toDouble();
        // A fractional id is not an id; a JSON number that is whole converts as it is.
        if (number != static_cast<double>(static_cast<qint64>(number)))
            return 0;
        return static_cast<qint64>(number);
    }
    if (value.isString())
        return parse_integer(value.toString()).value_or(0);
    if (value.isBool())
        return value.toBool() ? 1 : 0;
    return 0;
}

QJsonObject first_api_entry(const QJsonObject &config) {
    // toArray() and toObject() yield empty values for a missing key or a wrong type, so callers
    // only need to check for an empty entry.
    const QJsonArray entries = config.value(KEY_API_CONFIGS).toArray();
    if (entries.isEmpty())
        return {};
    return entries.first().toObject();
}

}  // namespace

QJsonObject load_config() {
    QJsonObject merged = default_config();
    gui_wait_watch::note("file", config_path());
    QFile file(config_path());
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return merged;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    // Malformed text and a top level that is not an object, such as an array, both leave the
    // defaults in force without an error.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return merged;
    const QJsonObject stored = document.object();
    // The overlay is shallow: a stored "ui" object replaces the default one whole, so a theme
    // missing from it is not filled in. Unknown keys are carried along, which lets a later save
    // keep them.
    for (auto it = stored.begin(); it != stored.end(); ++it)
        merged.insert(it.key(), it.value());
    // Guarantees readers an object under "ui" even when the file holds, say, a string or null
    // there.
    if (!merged.value(KEY_UI).isObject())
        merged.insert(KEY_UI, default_ui());
    return merged;
}

QByteArray json_text_indent_2(const QJsonObject &data) {
    // QJsonDocument indents by four; re-indent to two. Leading blanks are the only ones it writes
    // outside strings, and strings never span lines, so halving each line's indent is exact.
    const QByteArray indented = QJsonDocument(data).toJson(QJsonDocument::Indented);
    QByteArray text;
    text.reserve(indented.size());
    for (const QByteArray &line : indented.split('\n')) {
        qsizetype blanks = 0;
        while (blanks < line.size() && line.at(blanks) == ' ')
            ++blanks;
        // A line nested two levels deep arrives with 8 blanks and leaves with 4; blanks after the
        // first other character are untouched.
        text += QByteArray(blanks / 2, ' ') + line.mid(blanks) + '\n';
    }
    text.chop(1);  // split() added one empty line after the document's own final newline
    return text;
}

QString save_config(const QJsonObject &data) {
    const QString path = config_path();
    ensure_dir(QFileInfo(path).absolutePath());
    const QByteArray text = json_text_indent_2(data);
    // Written through a temporary file so a crash mid-write never leaves a half file behind.
    QSaveFile file(path);
    // The order matters: commit() replaces the old file only after a complete write. If opening or
    // writing fails it is not reached, and the previous configuration stays in place.
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit())
        throw AppError(QStringLiteral("无法写入配置文件：%1（%2）").arg(path, file.errorString()));
    return path;
}

std::pair<qint64, QString> get_api_credentials() {
    const QJsonObject entry = first_api_entry(load_config());
    if (entry.isEmpty())
        return {0, QString()};
    const qint64 api_id = api_id_of(entry.value(KEY_API_ID));
    const QJsonValue stored_hash = entry.value(KEY_API_HASH);
    QString hash;
    if (stored_hash.isString())
        hash = stored_hash.toString().trimmed();
    else if (stored_hash.isDouble())
        hash = QString::number(stored_hash.toDouble(), 'g', 17);
    // Trimmed again because blanks may sit inside the protected text, where the first trim cannot
    // reach. A hash that cannot be opened comes back empty while the id is still returned.
    return {api_id, reveal_credential(hash).trimmed()};
}

QString save_api_credentials(const QString &api_id, const QString &api_hash) {
    const std::optional<qint64> id = parse_integer(api_id);
    // Checked before the file is loaded or the hash protected, so a bad id changes nothing on
    // disk.
    if (!id)
        throw AppError(QStringLiteral("API ID 必须是纯数字。"));
    QJsonObject config = load_config();
    const QJsonObject entry{{KEY_API_ID, *id}, {KEY_API_HASH, protect_credential(api_hash.trimmed())}};
    // Replaces the whole array, leaving a single entry in the first position, the one
    // first_api_entry() reads.
    config.insert(KEY_API_CONFIGS, QJsonArray{entry});
    return save_config(config);
}

bool has_api_credentials() {
    // Reads the file and opens the hash on each call, so a hash this user cannot decrypt counts as
    // missing.
    const auto [api_id, api_hash] = get_api_credentials();
    return api_id != 0 && !api_hash.isEmpty();
}
