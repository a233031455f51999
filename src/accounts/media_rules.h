#pragma once

#include "telegram/tl/tl_object.h"

#include <QString>

// File suffixes and kinds of Telegram media as the workspace cache names them. Pure functions over
// TL objects; any thread.
//
// A sender chooses a document's file name, so only its base name's suffix is ever used, and only
// when it is a dot followed by 1 to 10 letters or digits: anything else (separators, stream names,
// long or empty suffixes) falls back to the rule of the media's kind.

// The suffix of a sender-chosen file name, case kept, or "" when it has no acceptable one.
QString safe_name_suffix(const QString &file_name);

bool _is_telegram_gif(const TlObject &message);
// The suffix rows and previews use: the name's suffix in lower case, else by kind, else ".bin".
QString _media_suffix_from_message(const TlObject &message);
// The suffix of a full download: the name's suffix as written, else by kind, else ".bin".
QString _full_media_suffix(const TlObject &message);
// True for suffixes a picture viewer shows (".bmp", ".jpeg", ".gif", ".jpg", ".png", ".webp"), any case.
bool _previewable_full_media_suffix(const QString &suffix);
// The suffix of a custom-emoji document: its name's suffix in lower case, else by MIME type.
QString _document_suffix(const TlObject &document);
