#pragma once

#include <QString>
#include <exception>

// Turns any error into the one short Chinese sentence the operator sees. Pure; any thread; never throws.
QString simplify_error_text(const QString &error_text, const QString &fallback = {});
QString simplify_error_text(const std::exception &error, const QString &fallback = {});
// A null pointer counts as "no error" and gives the fallback.
QString simplify_error_text(const std::exception_ptr &error, const QString &fallback = {});
// True when the text is written for the operator: it holds at least one Chinese character. Internal
// event names, raw library errors and bare identifiers are not. Pure; any thread.
bool is_operator_text(const QString &text);
// The first `count` characters as the reader counts them (code points, so a character outside the
// basic plane is never split into a lone surrogate). Pure; any thread.
QString first_code_points(const QString &text, qsizetype count);

// The wording the Telegram layer gives its errors so that the rules above recognise them. Matching is on
// the lower-cased text, so these are written in lower case; the layer may write them in any case.
namespace error_needles {
// "(caused by <Request>)" closes the text of an error that a named request raised.
inline const QString CAUSED_BY_GET_HISTORY = QStringLiteral("caused by gethistoryrequest");
inline const QString CAUSED_BY_READ_HISTORY = QStringLiteral("caused by readhistoryrequest");
inline const QString CAUSED_BY_DELETE_HISTORY = QStringLiteral("caused by deletehistoryrequest");
inline const QString CAUSED_BY_UPDATE_USERNAME = QStringLiteral("caused by updateusernamerequest");
inline const QString CAUSED_BY_UPLOAD_MEDIA = QStringLiteral("caused by uploadmediarequest");
// Raised when an empty value is given where a peer is needed.
inline const QString EMPTY_PEER = QStringLiteral("cannot turn an empty value into a peer");
inline const QString EMPTY_PEER_CAST = QStringLiteral("cannot cast nonetype");
// Part of the documentation pointer carried by errors about unresolved entities.
inline const QString ENTITY_RESOLUTION_DOC = QStringLiteral("entity-resolution");
// Start of the text of a Telegram error that has no dedicated class: "RPCError <code>: <NAME>".
inline const QString GENERIC_RPC_ERROR_START = QStringLiteral("rpcerror");
}  // namespace error_needles
