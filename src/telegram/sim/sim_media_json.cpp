/*
 * Turns JSON descriptions of media, custom emoji and profile pictures into files in the simulated
 * world's store. An entry is first read into a SimMediaSpec without touching the world; the files
 * are then created inside SimWorld::mutate. Where a colour is not given it is derived from an id,
 * so the same world looks the same on each run.
 */
#include "telegram/sim/sim_media_json.h"

#include "telegram/sim/sim_samples.h"

#include <QColor>

#include <map>

namespace tg::sim {
namespace {

using Kind = SimMediaSpec::Kind;

// Case and surrounding spaces are ignored. An unknown name is left to the caller: media_from_json
// then creates nothing, while custom emoji fall back to a plain sticker.
std::optional<Kind> kind_of(const QString &name) {
    static const std::map<QString, Kind> kinds = {
        {QStringLiteral("photo"), Kind::Photo},
        {QStringLiteral("sticker"), Kind::Sticker},
        {QStringLiteral("animated_sticker"), Kind::AnimatedSticker},
        {QStringLiteral("video_sticker"), Kind::VideoSticker},
        {QStringLiteral("gif"), Kind::Gif},
        {QStringLiteral("video"), Kind::Video},
        {QStringLiteral("round_video"), Kind::RoundVideo},
        {QStringLiteral("voice"), Kind::Voice},
        {QStringLiteral("audio"), Kind::Audio},
        {QStringLiteral("document"), Kind::Document},
        {QStringLiteral("dice"), Kind::Dice},
        {QStringLiteral("webpage"), Kind::WebPage},
        {QStringLiteral("geo"), Kind::Geo},
        {QStringLiteral("contact"), Kind::Contact},
    };
    auto it = kinds.find(name.trimmed().toLower());
    if (it == kinds.end())
        return std::nullopt;
    return it->second;
}

// A colour of its own for every id, so avatars and samples tell peers apart at a glance.
quint32 colour_for(qint64 id) {
    // The unsigned product wraps without harm and spreads neighbouring ids around the colour
    // circle: ids 1, 2 and 3 give hues 241, 122 and 3. With 360 hues, different ids can still
    // share one.
    const int hue = int((quint64(id) * 2654435761ULL) % 360);
    // rgb() carries an opaque alpha in its top byte; the mask leaves plain 0xRRGGBB.
    return QColor::fromHsv(hue, 150, 200).rgb() & 0xffffff;
}

// A missing or non-string value reads as an empty name, which is no valid colour, so it takes the
// fallback too.
quint32 colour_of(const QJsonValue &value, quint32 fallback) {
    const QColor colour = QColor::fromString(value.toString());
    return colour.isValid() ? (colour.rgb() & 0xffffff) : fallback;
}

}  // namespace

std::optional<SimMediaSpec> media_spec_from_json(const QJsonObject &media) {
    const std::optional<Kind> kind = kind_of(media.value(QStringLiteral("kind")).toString());
    if (!kind)
        return std::nullopt;
    SimMediaSpec spec;
    spec.kind = *kind;
    spec.file_name = media.value(QStringLiteral("file_name")).toString();
    spec.mime_type = media.value(QStringLiteral("mime_type")).toString();
    // Passes the spec's own default as fallback, so an absent or invalid "color" keeps it. The
    // other absent keys become 0 or empty.
    spec.rgb = colour_of(media.value(QStringLiteral("color")), spec.rgb);
    spec.width = media.value(QStringLiteral("width")).toInt();
    spec.height = media.value(QStringLiteral("height")).toInt();
    spec.duration = media.value(QStringLiteral("duration")).toInt();
    spec.emoticon = media.value(QStringLiteral("emoji")).toString();
    spec.value = media.value(QStringLiteral("value")).toInt();
    spec.title = media.value(QStringLiteral("title")).toString();
    spec.url = media.value(QStringLiteral("url")).toString();
    spec.description = media.value(QStringLiteral("description")).toString();
    return spec;
}

TlValue media_from_json(SimWorld &world, const QJsonObject &media, qint64 date) {
    const std::optional<SimMediaSpec> spec = media_spec_from_json(media);
    if (!spec)
        return {};
    TlValue out;
    // The result leaves the lambda through `out`, captured by reference.
    world.mutate([&](SimState &s) { out = s.files.create_media(*spec, date); });
    return out;
}

void custom_emoji_from_json(SimWorld &world, const QJsonArray &list) {
    world.mutate([&](SimState &s) {
        for (const QJsonValue &v : list) {
            const QJsonObject e = v.toObject();
            const qint64 id = qint64(e.value(QStringLiteral("id")).toDouble());
            // A missing or non-numeric id reads as 0 and is skipped here; the rest of the list is
            // still added.
            if (id <= 0)
                continue;
            const std::optional<Kind> kind = kind_of(e.value(QStringLiteral("kind")).toString());
            s.files.add_custom_emoji(id, kind.value_or(Kind::Sticker),
                                     e.value(QStringLiteral("emoji")).toString(),
                                     colour_of(e.value(QStringLiteral("color")), colour_for(id)), s.now);
        }
    });
}

void sim_give_profile_photos(SimWorld &world) {
    world.mutate([](SimState &s) {
        auto give = [&](qint64 photo_id, qint64 peer_id) {
            // Id 0 means no photo. Ids already stored are left alone, so a second run adds
            // nothing, and if two peers share an id the first one visited decides the colour.
            if (photo_id != 0 && !s.files.photo(photo_id))
                s.files.add_photo(sample_image(320, 320, colour_for(peer_id)), s.now, true, photo_id);
        };
        for (const auto &[id, user] : s.users)
            give(user.photo_id, id);
        for (const auto &[id, chat] : s.chats)
            give(chat.photo_id, id);
        for (const auto &[id, channel] : s.channels)
            give(channel.photo_id, id);
    });
}

// Offset and length count UTF-16 units, as in Telegram's other entities, so a single 😀 has length
// 2.
TlObject custom_emoji_entity(int offset, int length, qint64 document_id) {
    return TlObject("messageEntityCustomEmoji",
                    {{"offset", offset}, {"length", length}, {"document_id", document_id}});
}

}  // namespace tg::sim
