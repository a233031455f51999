#pragma once

#include <QString>

// What a link of a message points at inside the console, and what kind of media a file is. Pure
// functions; any thread.

// The profile target of a link: "@{username}", "{Kind}:{id}" (Kind "User", "Channel" or "Chat"), or a
// normalised invite URL; empty when the link is no Telegram target (it then goes to the browser).
// Only Telegram's own hosts count ("t.me", "telegram.me" and their subdomains).
QString _profile_target_from_link(const QString &raw);
// True for an invite link (a path starting with "+" or "joinchat/" on a Telegram host).
bool _is_invite_profile_target(const QString &target);

// "gif", "image", "video", "audio", "sticker" or "file", by the lower-cased extension.
QString infer_media_kind(const QString &path);
// A picture the preview shows as it is (".bmp", ".gif", ".jpg", ".jpeg", ".png", ".webp").
bool is_direct_preview_path(const QString &path);
