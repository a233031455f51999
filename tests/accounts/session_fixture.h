#pragma once

// A throw-away application root with its database, stored API credentials, the proxy service and a
// simulated Telegram world that every client built by the program reaches.

#include "accounts/proxy_service.h"
#include "accounts/session_manager.h"
#include "core/config_store.h"
#include "core/paths.h"
#include "storage/storage.h"
#include "support/sim_world_builder.h"
#include "support/temp_root.h"
#include "telegram/backend.h"
#include "telegram/session/session_store.h"
#include "telegram/sim/sim_backend.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <memory>

namespace test_support {

// Keeps the credential key of the test out of the user's own configuration folder.
class ScopedKeyDir {
public:
    explicit ScopedKeyDir(const QString &path) : _previous(qgetenv("TESSALINE_KEY_DIR")) {
        qputenv("TESSALINE_KEY_DIR", QFile::encodeName(path));
    }
    ~ScopedKeyDir() { qputenv("TESSALINE_KEY_DIR", _previous); }

private:
    QByteArray _previous;
};

struct SessionFixture {
    TempRoot root;
    ScopedKeyDir keys{root.file(QStringLiteral("keys"))};
    Storage storage{database_path()};
    ProxyService proxies{storage, {}};
    SimWorldBuilder sim;
    std::unique_ptr<SessionManager> manager;

    explicit SessionFixture(bool with_credentials = true) {
        if (with_credentials)
            save_api_credentials(QStringLiteral("12345"), QStringLiteral("0123456789abcdef0123456789abcdef"));
        tg::set_default_backend_factory(tg::sim::sim_backend_factory(sim.world()));
    }
    ~SessionFixture() {
        manager.reset();
        tg::set_default_backend_factory({});
    }

    SessionManager &start() {
        manager = std::make_unique<SessionManager>(storage, proxies);
        return *manager;
    }

    // A signed-in session file of `user_id` under the account's name, as the program keeps it.
    void signed_in_session(qint64 user_id, const QString &session_name,
                           const QString &account_type = QStringLiteral("workbench")) {
        const QString folder =
            account_type == QLatin1String("listener") ? listener_sessions_dir() : sessions_dir();
        sim.settings(user_id, QDir(folder).filePath(session_name));
    }

    // A file under the root, with some bytes, creating its folders.
    static void write_file(const QString &path, const QByteArray &bytes = QByteArrayLiteral("x")) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // An empty (not signed-in) session file: enough for the registry, which reads only names.
    static void bare_session(const QString &session_name,
                             const QString &account_type = QStringLiteral("workbench")) {
        const QString folder =
            account_type == QLatin1String("listener") ? listener_sessions_dir() : sessions_dir();
        write_file(QDir(folder).filePath(session_name + QStringLiteral(".session")));
    }
};

}  // namespace test_support
