#pragma once

#include "accounts/message_row.h"

#include <QList>
#include <QString>

// Histories with pictures for the GUI benchmarks: `dialogs` histories of `rows_per_dialog` rows
// (ids 1..n), two in three with a picture (a large PNG photo, a WebP sticker, an animated GIF)
// written into `dir`. Empty when a file cannot be written.
QList<QList<MessageRow>> write_image_histories(const QString &dir, int dialogs, int rows_per_dialog);
