#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace tg {

// One address of a data centre as Telegram's configuration lists it (dcOption).
struct DcOption {
    int id = 0;
    QString ip_address;
    int port = 0;
    bool ipv6 = false;
    bool media_only = false;
    bool tcpo_only = false;
    bool cdn = false;
    bool is_static = false;
    bool this_port_only = false;
    QByteArray secret;  // the MTProxy secret of a tcpo_only address, else empty

    bool operator==(const DcOption &other) const = default;
};

// The data-centre table of a connection's configuration (the answer to help.getConfig): where each
// data centre lives, and which one answered.
struct DcConfig {
    int this_dc = 0;
    qint64 date = 0;
    qint64 expires = 0;
    QList<DcOption> dc_options;

    // The address a session's main connection uses for `dc_id`: IPv4, neither media-only nor CDN
    // nor behind an MTProxy secret.
    std::optional<DcOption> main_option(int dc_id) const;
    // The address file transfers with `dc_id` use: its media-only IPv4 address when it has one
    // (Telegram keeps those for bulk transfers), else the main one.
    std::optional<DcOption> file_option(int dc_id) const;

    bool operator==(const DcConfig &other) const = default;
};

// Decodes a `config` object (gzip_packed already unpacked). Throws TlError on anything else.
DcConfig read_dc_config(const QByteArray &config_bytes);
// A whole `config` object carrying `config`'s table, with plain values in every other field (the
// local server's answer to help.getConfig).
QByteArray write_dc_config(const DcConfig &config);

}  // namespace tg
