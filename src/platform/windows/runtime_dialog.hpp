#pragma once

// The dialog shown when no web-view runtime is installed: the one dialog of a failed start-up.

#include <windows.h>

#include <commctrl.h>

namespace valdoria::platform {

// Opens a link the user clicked in the dialog.
using LinkOpener = void (*)(const wchar_t* link);

// The dialog's settings: title "Error", the error icon, an OK button, live links that `open`
// receives (the dialog stays open), cancellation by Esc or the close box. No owner window.
// `open` must outlive the dialog.
TASKDIALOGCONFIG missing_runtime_dialog(const LinkOpener& open);

// Shows the dialog and returns when the user has closed it.
void show_missing_runtime_dialog();

}  // namespace valdoria::platform
