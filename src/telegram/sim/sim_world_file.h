#pragma once

#include "telegram/clock.h"
#include "telegram/sim/sim_world.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

namespace tg::sim {

// An account of a world file: whose session it is and where its session file goes.
struct WorldAccount {
    qint64 user_id = 0;
    QString account_type;  // "workbench" or "listener"
    QString session_name;  // relative, "/" allowed, without ".session"
    // False: the session file carries the account's key, but the key was never signed in (an
    // account whose login was lost).
    bool signed_in = true;
};

// A message a world keeps posting while the program runs (a bot feeding a group, for instance).
struct WorldTicker {
    qint64 from = 0;
    PeerKey to;
    int every_seconds = 60;
    QStringList texts;
    TlValue reply_markup;
};

struct WorldFile {
    QString name;
    std::shared_ptr<SimWorld> world;
    QList<WorldAccount> accounts;
    QList<WorldTicker> tickers;
    qint64 api_id = 0;
    QString api_hash;
};

// Builds a world from its JSON description (see data/sandbox/demo_world.json for the format).
// Throws AppError naming the file and the fault when it cannot be read or is inconsistent.
WorldFile load_world_file(const QString &path, std::shared_ptr<TelegramClock> clock = system_clock());
WorldFile load_world_json(const QByteArray &json, std::shared_ptr<TelegramClock> clock = system_clock(),
                          const QString &origin = QStringLiteral("world"));

// The keyboard of a world file's "buttons": rows of {"text", "url"} or {"text", "callback"}.
TlValue world_buttons(const QJsonValue &rows);
// With `keyboard` "reply" the rows are a reply keyboard of plain text buttons (only "text" counts);
// anything else gives the inline keyboard above.
TlValue world_buttons(const QJsonValue &rows, const QString &keyboard);

}  // namespace tg::sim
