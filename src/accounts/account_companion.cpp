#include "accounts/account_companion.h"

#include "core/credential_protection.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

namespace {

// A seller's file is a few hundred bytes; anything much bigger is not one.
constexpr qint64 MAX_COMPANION_SIZE = 256 * 1024;

const QStringList SECRET_KEYS{QStringLiteral("app_hash"), QStringLiteral("api_hash"), QStringLiteral("twoFA"),
                              QStringLiteral("password"), QStringLiteral("proxy")};

// The first of the keys with a text or number, as text (secrets revealed).
QString text_of(const QJsonObject &object, std::initializer_list<const char *> keys) {
    for (const char *key : keys) {
        const QJsonValue value = object.value(QLatin1String(key));
        QString text;
        if (value.isString())
            text = value.toString().trimmed();
        else if (value.isDouble())
            text = QString::number(qint64(value.toDouble()));
        if (text.isEmpty())
            continue;
        return SECRET_KEYS.contains(QLatin1String(key)) ? reveal_credential(text) : text;
    }
    return {};
}

QString proxy_of(const QJsonValue &value) {
    if (value.isString())
        return reveal_credential(value.toString().trimmed());
    QString host, user, password;
    int port = 0;
    if (value.isArray()) {
        // [type, host, port, rdns, user, password], as the Python clients take proxies.
        const QJsonArray parts = value.toArray();
        host = parts.at(1).toString();
        port = parts.at(2).toInt();
        user = parts.at(4).toString();
        password = reveal_credential(parts.at(5).toString());
    } else if (value.isObject()) {
        const QJsonObject parts = value.toObject();
        host = parts.value(QStringLiteral("host")).toString(parts.value(QStringLiteral("addr")).toString());
        port = parts.value(QStringLiteral("port")).toInt();
        user = parts.value(QStringLiteral("username")).toString();
        password = reveal_credential(parts.value(QStringLiteral("password")).toString());
    }
    if (host.trimmed().isEmpty() || port <= 0)
        return {};
    QString line = host.trimmed() + QLatin1Char(':') + QString::number(port);
    if (!user.isEmpty())
        line += QLatin1Char(':') + user + QLatin1Char(':') + password;
    return line;
}

std::optional<QJsonObject> read_object(const QString &path) {
    QFile file(path);
    if (!QFileInfo(path).isFile())
        return std::nullopt;
    if (file.size() > MAX_COMPANION_SIZE || !file.open(QIODevice::ReadOnly))
        return QJsonObject();
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    return document.isObject() ? document.object() : QJsonObject();
}

}  // namespace

std::optional<AccountCompanion> AccountCompanion::read(const QString &path) {
    const auto object = read_object(path);
    if (!object)
        return std::nullopt;
    return AccountCompanion(*object);
}

bool AccountCompanion::protect_file(const QString &path) {
    const auto read = read_object(path);
    if (!read || read->isEmpty())
        return true;
    QJsonObject object = *read;
    bool changed = false;
    for (const QString &key : SECRET_KEYS) {
        QJsonValue value = object.value(key);
        if (value.isString() && !value.toString().isEmpty() && !is_protected_credential(value.toString())) {
            object.insert(key, protect_credential(value.toString()));
            changed = true;
        } else if (key == QLatin1String("proxy") && value.isArray()) {
            QJsonArray parts = value.toArray();
            const QString password = parts.at(5).toString();
            if (!password.isEmpty() && !is_protected_credential(password)) {
                parts[5] = protect_credential(password);
                object.insert(key, parts);
                changed = true;
            }
        } else if (key == QLatin1String("proxy") && value.isObject()) {
            QJsonObject parts = value.toObject();
            const QString password = parts.value(QStringLiteral("password")).toString();
            if (!password.isEmpty() && !is_protected_credential(password)) {
                parts.insert(QStringLiteral("password"), protect_credential(password));
                object.insert(key, parts);
                changed = true;
            }
        }
    }
    if (!changed)
        return true;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(QJsonDocument(object).toJson(QJsonDocument::Indented));
    return file.commit();
}

qint64 AccountCompanion::api_id() const {
    return text_of(_object, {"app_id", "api_id"}).toLongLong();
}

QString AccountCompanion::api_hash() const {
    return text_of(_object, {"app_hash", "api_hash"});
}

tg::DeviceProfile AccountCompanion::device(const tg::DeviceProfile &fallback) const {
    tg::DeviceProfile profile = fallback;
    auto take = [this](QString &field, std::initializer_list<const char *> keys) {
        const QString text = text_of(_object, keys);
        if (!text.isEmpty())
            field = text;
    };
    take(profile.device_model, {"device", "device_model"});
    take(profile.system_version, {"sdk", "system_version"});
    take(profile.app_version, {"app_version"});
    // Sellers write the language code under "lang_pack"; initConnection's own lang_pack names the
    // official app's language pack and stays as it was.
    take(profile.lang_code, {"lang_pack", "lang_code"});
    take(profile.system_lang_code, {"system_lang_pack", "system_lang_code"});
    return profile;
}

QString AccountCompanion::proxy_line() const {
    return proxy_of(_object.value(QStringLiteral("proxy")));
}

QString AccountCompanion::two_fa() const {
    return text_of(_object, {"twoFA", "password"});
}

QJsonObject AccountCompanion::portable(const tg::DeviceProfile &device, qint64 api_id_value,
                                       const QString &api_hash_value) const {
    QJsonObject out = _object;
    const tg::DeviceProfile profile = this->device(device);
    const qint64 id = api_id() > 0 && !api_hash().isEmpty() ? api_id() : api_id_value;
    const QString hash = api_id() > 0 && !api_hash().isEmpty() ? api_hash() : api_hash_value;
    for (const char *key : {"api_id", "api_hash", "device_model", "system_version", "lang_code",
                            "system_lang_code", "password"})
        out.remove(QLatin1String(key));
    out.insert(QStringLiteral("app_id"), double(id));
    out.insert(QStringLiteral("app_hash"), hash);
    out.insert(QStringLiteral("device"), profile.device_model);
    out.insert(QStringLiteral("sdk"), profile.system_version);
    out.insert(QStringLiteral("app_version"), profile.app_version);
    out.insert(QStringLiteral("lang_pack"), profile.lang_code);
    out.insert(QStringLiteral("system_lang_pack"), profile.system_lang_code);
    const QString password = two_fa();
    if (password.isEmpty())
        out.remove(QStringLiteral("twoFA"));
    else
        out.insert(QStringLiteral("twoFA"), password);
    const QString proxy = proxy_line();
    if (proxy.isEmpty())
        out.remove(QStringLiteral("proxy"));
    else
        out.insert(QStringLiteral("proxy"), proxy);
    return out;
}
