#pragma once

#include "core/app_error.h"

#include <QString>

#include <optional>

namespace tg {

// An error Telegram answered a request with (rpc_error). Any thread.
//
// One class: callers tell errors apart by telegram_name() or the kind queries (is_flood_wait()),
// and the operator-facing rules match the text. The text is built so those rules work:
//   known name:   "PEER_FLOOD [PeerFloodError]: Too many requests: … (caused by SendMessageRequest)"
//   flood wait:   "FLOOD_WAIT [FloodWaitError]: A wait of 30 seconds is required (caused by
//   GetHistoryRequest)"
//                 (its only digits are the seconds)
//   unknown name: "RPCError 400: SOME_NEW_ERROR (caused by GetHistoryRequest)"
// It always contains the Telegram name with its underscores and the class-style kind name (so
// "peeridinvalid"-style markers match), and names the failed request in class style, without digits.
class TelegramError : public AppError {
public:
    // `message` is Telegram's error message ("FLOOD_WAIT_30", "PEER_ID_INVALID"); `request_method`
    // the TL method that failed ("messages.getHistory"), or empty when unknown.
    static TelegramError from_rpc(int code, const QString &message, const QString &request_method = {});
    // The same error with the code Telegram usually sends for that name (400 when not catalogued).
    static TelegramError from_name(const QString &message, const QString &request_method = {});

    // The name without its number: "FLOOD_WAIT" for "FLOOD_WAIT_30", "FILE_PART_MISSING" for
    // "FILE_PART_7_MISSING".
    const QString &telegram_name() const { return _name; }
    // The message exactly as Telegram sent it, upper-cased ("FLOOD_WAIT_30").
    const QString &rpc_message() const { return _rpc_message; }
    // Class-style kind name: "FloodWaitError", "PeerFloodError", "UserDeactivatedBanError".
    const QString &kind() const { return _kind; }
    int code() const { return _code; }
    // Seconds to wait for the waiting errors (FLOOD_WAIT, FLOOD_PREMIUM_WAIT, FLOOD_TEST_PHONE_WAIT,
    // SLOWMODE_WAIT); 0 for every other error.
    int seconds() const { return _seconds; }
    // The number carried in the name: seconds, or the data centre of *_MIGRATE_X, or a file part.
    std::optional<qint64> value() const { return _value; }
    // The failed request in class style ("GetHistoryRequest"); empty when unknown.
    const QString &request() const { return _request; }
    // The failed request as a TL method name ("messages.getHistory"); empty when unknown.
    const QString &request_method() const { return _request_method; }

    bool is(const QString &telegram_name) const { return _name == telegram_name; }
    // FLOOD_WAIT and its premium and test-phone variants (not slow mode).
    bool is_flood_wait() const;
    // A *_MIGRATE_X answer: repeat on data centre value().
    bool is_migrate() const;
    // False when the name is not in the catalogue and the text is the generic RPC form.
    bool is_catalogued() const { return _catalogued; }

    // "messages.getHistory" → "GetHistoryRequest"; "upload.saveBigFilePart" → "SaveBigFilePartRequest".
    static QString request_class_name(const QString &method);
    // "PEER_FLOOD" → "PeerFloodError" (for names outside the catalogue).
    static QString kind_name_for(const QString &telegram_name);

private:
    TelegramError(QString text) : AppError(std::move(text)) {}

    QString _name;
    QString _rpc_message;
    QString _kind;
    int _code = 0;
    int _seconds = 0;
    std::optional<qint64> _value;
    QString _request;
    QString _request_method;
    bool _catalogued = false;
};

}  // namespace tg
