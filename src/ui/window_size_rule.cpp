#include "ui/window_size_rule.h"

WindowSizeRule WindowSizeRule::for_screen(const QRect &available, const QMargins &frame) {
    WindowSizeRule rule;
    const QSize room = available.marginsRemoved(frame).size();
    if (room.isEmpty() || (room.width() >= PREFERRED.width() && room.height() >= PREFERRED.height())) {
        rule.size = rule.minimum = PREFERRED;
        return rule;
    }
    rule.size = rule.minimum = room.boundedTo(PREFERRED);
    rule.maximised = true;
    return rule;
}
