#pragma once

#include <QString>

// Starting what staging prepared, and keeping the packaged client's names in line with its version.

// Starts the apply script detached and hidden; throws AppError when it cannot be started. The
// caller then quits so the script can replace the program.
void launch_staged_update(const QString &script_path);

// At start-up, before any window: true when a rename of the executable or its folder has been
// scheduled and the process must end at once (the script restarts the program under its new name).
bool sync_packaged_client_name_if_needed();
