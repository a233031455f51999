/*
 * Converts between a serialized TL config and DcConfig, and picks a connection address for a data
 * centre from it. Reading keeps the data centre, the two times and the address list; writing fills
 * the other config fields with constants, so values a parsed config had there do not survive a
 * round trip. Both lookups walk the list in its stored order and return a copy of the first match.
 */
#include "telegram/dc_config.h"

#include "telegram/tl/tl_codec.h"
#include "telegram/tl/tl_error.h"

namespace tg {

// A plain address is one with none of the special flags and no secret; this_port_only and
// is_static do not rule an option out. With several matches the earliest in the list wins, so the
// order of dc_options matters.
std::optional<DcOption> DcConfig::main_option(int dc_id) const {
    for (const DcOption &option : dc_options)
        if (option.id == dc_id && !option.ipv6 && !option.media_only && !option.cdn && !option.tcpo_only &&
            option.secret.isEmpty())
            return option;
    return std::nullopt;
}

std::optional<DcOption> DcConfig::file_option(int dc_id) const {
    for (const DcOption &option : dc_options)
        if (option.id == dc_id && option.media_only && !option.ipv6 && !option.cdn && !option.tcpo_only &&
            option.secret.isEmpty())
            return option;
    // A data centre without a usable media address falls back to its plain one. If the only
    // media_only entry for data centre 4 is IPv6, for example, the result is main_option(4), which
    // may itself be empty.
    return main_option(dc_id);
}

DcConfig read_dc_config(const QByteArray &config_bytes) {
    const TlObject config = tl_parse_object(config_bytes);
    // Another constructor is refused here; otherwise its missing fields could pass for a config
    // without any data centres.
    if (!config.is("config"))
        throw TlDecodeError(QStringLiteral("expected a config, got %1").arg(QString::fromLatin1(config.name())));
    DcConfig out;
    out.this_dc = config.get_int("this_dc");
    out.date = config.get_int("date");
    out.expires = config.get_int("expires");
    for (const TlValue &value : config.get_vector("dc_options")) {
        const TlObject o = value.to_object();
        // A fresh option for each entry, so no flag or secret carries over from the one before.
        DcOption option;
        option.id = o.get_int("id");
        option.ip_address = o.get_string("ip_address");
        option.port = o.get_int("port");
        option.ipv6 = o.get_bool("ipv6");
        option.media_only = o.get_bool("media_only");
        option.tcpo_only = o.get_bool("tcpo_only");
        option.cdn = o.get_bool("cdn");
        option.is_static = o.get_bool("static");
        option.this_port_only = o.get_bool("this_port_only");
        option.secret = o.get_bytes("secret");
        out.dc_options.append(option);
    }
    return out;
}

QByteArray write_dc_config(const DcConfig &config) {
    TlVector options;
    for (const DcOption &option : config.dc_options) {
        // Only these three fields go into the constructor call; the flags and the optional secret
        // are set one by one below. A field added to DcOption has to be added both here and in
        // read_dc_config.
        TlObject o("dcOption", {{"id", option.id}, {"ip_address", option.ip_address}, {"port", option.port}});
        o.set("ipv6", option.ipv6);
        o.set("media_only", option.media_only);
        o.set("tcpo_only", option.tcpo_only);
        o.set("cdn", option.cdn);
        o.set("static", option.is_static);
        o.set("this_port_only", option.this_port_only);
        // Left unset when empty, so the optional field is absent instead of present with no bytes.
        if (!option.secret.isEmpty())
            o.set("secret", option.secret);
        options.append(o);
    }
    // The times are narrowed to 32 bits because TL declares them as int, so they must not exceed
    // 2147483647. Only date, expires, this_dc and dc_options come from the argument; the rest is
    // the same for each config written.
    TlObject out("config", {{"date", qint32(config.date)},
                            {"expires", qint32(config.expires)},
                            {"test_mode", false},
                            {"this_dc", config.this_dc},
                            {"dc_options", options},
                            {"dc_txt_domain_name", QStringLiteral("localhost")},
                            {"chat_size_max", 200},
                            {"megagroup_size_max", 200000},
                            {"forwarded_count_max", 100},
                            {"online_update_period_ms", 210000},
                            {"offline_blur_timeout_ms", 5000},
                            {"offline_idle_timeout_ms", 30000},
                            {"online_cloud_timeout_ms", 300000},
                            {"notify_cloud_delay_ms", 30000},
                            {"notify_default_delay_ms", 1500},
                            {"push_chat_period_ms", 60000},
                            {"push_chat_limit", 2},
                            {"edit_time_limit", 172800},
                            {"revoke_time_limit", 2147483647},
                            {"revoke_pm_time_limit", 2147483647},
                            {"rating_e_decay", 2419200},
                            {"stickers_recent_limit", 200},
                            {"channels_read_media_period", 604800},
                            {"call_receive_timeout_ms", 20000},
                            {"call_ring_timeout_ms", 90000},
                            {"call_connect_timeout_ms", 30000},
                            {"call_packet_timeout_ms", 10000},
                            {"me_url_prefix", QStringLiteral("https://localhost/")},
                            {"caption_length_max", 1024},
                            {"message_length_max", 4096},
                            {"webfile_dc_id", 4}});
    return tl_serialize(out);
}

}  // namespace tg
