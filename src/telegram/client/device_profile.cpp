#include "telegram/client/device_profile.h"

#include <QSysInfo>

namespace tg {

DeviceProfile DeviceProfile::defaults() {
    DeviceProfile profile;
    profile.device_model = QSysInfo::prettyProductName();
    profile.system_version = QSysInfo::kernelVersion();
    profile.app_version = QStringLiteral(TESSALINE_VERSION_TEXT);
    profile.system_lang_code = QStringLiteral("zh-CN");
    profile.lang_code = QStringLiteral("zh");
    return profile;
}

}  // namespace tg
