#pragma once

#include <QString>
#include <QStringList>

namespace tg {

// The Telegram errors this program meets, each with the text the operator-facing rules expect.
// "{value}" in a description stands for the number Telegram put in the name.
struct ErrorCatalogueEntry {
    const char *name;  // without its number: "FLOOD_WAIT", "PHONE_MIGRATE"
    const char *kind;  // class-style kind name
    int code;          // the code Telegram usually sends with it
    const char *description;
};

// Any thread. Nullptr when the name is not catalogued.
const ErrorCatalogueEntry *find_error_entry(const QString &telegram_name);
QStringList catalogued_error_names();

}  // namespace tg
