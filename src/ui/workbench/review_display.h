#pragma once

#include "storage/records.h"

#include <QList>
#include <QString>
#include <QStringList>

// How review items read in the review panel: the bucket selector's entries, the texts of a row,
// the display identity of a customer and the hint under the list. Pure functions. Any thread.
namespace review_display {

// The bucket selector's entries, by index: pending, completed, canceled.
QStringList bucket_labels();
// The store's bucket for a selector index; any index other than 1 and 2 counts as "pending".
QString bucket_name(int index);

// The target without "@"; empty for a typed user id ("User:…") and for bare digits.
QString display_username(const QString &target);
// The customer name without a leading label ("客户：" and the like) and without the bracket and
// separator characters around it.
QString clean_customer_name(const QString &name);
// The clean name, then "@name", the bare digits of the target, or "ID {id}" for a typed user id;
// joined with one space. Empty when neither part has anything.
QString display_identity(const QString &customer_name, const QString &target);
QString display_identity(const ReviewItem &item);

// Hours and minutes of the source message time (else of the creation time); a time too short to
// hold them is shown whole.
QString short_time(const ReviewItem &item);
// The row's name: the display identity, else the clean name, else the target, else "未知用户".
QString row_name(const ReviewItem &item);
// "内容：" and the content on one line, cut to 48 characters plus "…".
QString content_line(const ReviewItem &item);
// The text the row shows instead of the approve and reject buttons (statuses other than
// `pending_review`).
QString status_text(const QString &status, const QString &result_text);
// The row's tool tip: the source text, else the display identity.
QString tool_tip(const ReviewItem &item);
// The hint under the list for `count` items of `bucket` in sending round `round_no` (0 counts as 1).
QString hint_text(const QString &bucket, int count, int round_no);
// What a render depends on: the bucket and, per row, id, status, result text, target, customer
// name, update time and source time. Equal signatures render the same list.
QString rows_signature(const QString &bucket, const QList<ReviewItem> &rows);

inline constexpr int CONTENT_MAX_CHARS = 48;

}  // namespace review_display
