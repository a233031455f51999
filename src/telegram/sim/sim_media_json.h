#pragma once

#include "telegram/sim/sim_files.h"
#include "telegram/sim/sim_world.h"

#include <QJsonArray>
#include <QJsonObject>

#include <optional>

// Media in world files. Under the world's lock where a SimState is taken; the SimWorld overloads
// take it themselves.
//
// A message's "media" (all keys but "kind" optional):
//   {"kind": "photo" | "sticker" | "animated_sticker" | "video_sticker" | "gif" | "video" |
//            "round_video" | "voice" | "audio" | "document" | "dice" | "webpage" | "geo" | "contact",
//    "file_name": "Report.pdf", "mime_type": "image/gif", "color": "#3d7be0",
//    "width": 640, "height": 480, "duration": 5,
//    "emoji": "🎯" (dice emoticon, sticker emoji), "value": 5 (dice),
//    "title": "…" (web page title, audio title, a generated document's text),
//    "url": "https://…", "description": "…"}
// A "gif" is an MP4 animation unless "mime_type" is "image/gif" (then a real GIF file). Files get real
// bytes: JPEG photos and thumbnails, WebP stickers, gzip'd Lottie ".tgs", GIFs, Ogg voice notes,
// PDFs; video and MP3 files are container headers only.
//
// The world's "custom_emoji" (top level): [{"id": 5368324170671202286, "kind": "sticker" |
// "animated_sticker" | "video_sticker", "emoji": "😀", "color": "#ffaa00"}], named by message entities
// {"type": "custom_emoji", "offset": 0, "length": 2, "document_id": 5368324170671202286}.
//
// Profile photos: users, chats and channels marked "photo": true get a real picture (its colour drawn
// from the peer's id) in sim_give_profile_photos.
namespace tg::sim {

// Nothing when the kind is unknown.
std::optional<SimMediaSpec> media_spec_from_json(const QJsonObject &media);
// The message media for a world file's "media" entry, its files created now; null when the entry is
// empty or of an unknown kind.
TlValue media_from_json(SimWorld &world, const QJsonObject &media, qint64 date);
void custom_emoji_from_json(SimWorld &world, const QJsonArray &list);
// Every user, chat and channel whose photo id names no stored photo gets a real one under that id
// (world files give photos as ids only).
void sim_give_profile_photos(SimWorld &world);
// A custom emoji message entity.
TlObject custom_emoji_entity(int offset, int length, qint64 document_id);

}  // namespace tg::sim
