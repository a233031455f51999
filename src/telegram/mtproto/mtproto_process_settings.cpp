// The settings real-transport connections of this process start from (see mtproto_backend.h).
#include "telegram/mtproto/mtproto_backend.h"

#include <mutex>

namespace tg::mtproto {

namespace {
std::mutex process_settings_mutex;
MtprotoSettings &process_settings_slot() {
    static MtprotoSettings settings;
    return settings;
}
}  // namespace

MtprotoSettings process_mtproto_settings() {
    std::lock_guard lock(process_settings_mutex);
    return process_settings_slot();
}

void set_process_mtproto_settings(MtprotoSettings settings) {
    std::lock_guard lock(process_settings_mutex);
    process_settings_slot() = std::move(settings);
}

}  // namespace tg::mtproto
