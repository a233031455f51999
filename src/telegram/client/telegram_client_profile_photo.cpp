#include "telegram/client/telegram_client.h"

// Setting the own profile photo (kept apart: it needs the file upload).
namespace tg {

QCoro::Task<TlObject> TelegramClient::upload_profile_photo(QString path, OpContext ctx) {
    const TlObject file = co_await upload_file(path, ctx);
    TlObject request("photos.uploadProfilePhoto", {{"file", file}});
    co_return (co_await invoke(request, ctx)).to_object();
}

}  // namespace tg
