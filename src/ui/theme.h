#pragma once

// The one application style sheet (dark theme). Set on the application before any window exists.
// Widgets opt in through object names (navRail, toolCard, title, subtitle, ...) and boolean dynamic
// properties (secondary, danger, iconOnly, compact, nav, navActive); whoever changes such a property at
// run time re-polishes the widget.
extern const char TELEGRAM_STYLE[];
