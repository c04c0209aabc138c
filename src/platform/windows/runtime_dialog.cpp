/*
 * Builds and shows a task dialog that says the WebView2 runtime is missing and holds a live link
 * to its download page. missing_runtime_dialog fills the configuration and stores the address of a
 * link-opening function as callback data. on_dialog_event calls that function when a link is
 * clicked. show_missing_runtime_dialog supplies open_in_browser, which hands the link to the
 * shell, and blocks in TaskDialogIndirect until the dialog closes.
 */
#include "platform/windows/runtime_dialog.hpp"

#include "base/log.hpp"

#include <shellapi.h>

#include <string>

namespace valdoria::platform {
namespace {

// The link is Microsoft's download page of the runtime, as target and as visible text.
constexpr const wchar_t* kContent =
    L"Could not find the WebView2 Runtime.\n\n"
    L"Make sure it is installed or download it from "
    L"<A href=\"https://developer.microsoft.com/microsoft-edge/webview2/#download\">"
    L"https://developer.microsoft.com/microsoft-edge/webview2/#download</A>\n\n"
    L"You may have it installed on another user account, but it is not available for this one.\n";

// data carries the LinkOpener's address set in lpCallbackData; for a link click, parameter is the
// href of the clicked link.
HRESULT CALLBACK on_dialog_event(HWND, UINT notification, WPARAM, LPARAM parameter, LONG_PTR data) {
    if (notification == TDN_HYPERLINK_CLICKED) {
        (*reinterpret_cast<const LinkOpener*>(data))(reinterpret_cast<const wchar_t*>(parameter));
    }
    // S_OK to everything: a click on the link leaves the dialog open.
    return S_OK;
}

void open_in_browser(const wchar_t* link) {
    // A null verb makes the shell run the link's default action.
    const auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, nullptr, link, nullptr, nullptr, SW_SHOWNORMAL));
    // The dialog stays usable when the page fails to open; the failure is only logged.
    if (result <= 32) log::debug("shell", "the download page could not be opened: code " + std::to_string(result));
}

}  // namespace

TASKDIALOGCONFIG missing_runtime_dialog(const LinkOpener& open) {
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof config;
    config.dwFlags = TDF_ENABLE_HYPERLINKS | TDF_ALLOW_DIALOG_CANCELLATION;
    config.dwCommonButtons = TDCBF_OK_BUTTON;
    config.pszWindowTitle = L"Error";
    config.pszMainIcon = TD_ERROR_ICON;
    config.pszContent = kContent;
    config.pfCallback = &on_dialog_event;
    config.lpCallbackData = reinterpret_cast<LONG_PTR>(&open);
    return config;
}

void show_missing_runtime_dialog() {
    // The opener is static, so the address passed as callback data stays valid while the dialog is
    // shown.
    static constexpr LinkOpener open = &open_in_browser;
    const TASKDIALOGCONFIG config = missing_runtime_dialog(open);
    // TaskDialogIndirect blocks until the dialog closes; only a failure to show it is logged, and
    // the button pressed is not asked for.
    if (const HRESULT result = TaskDialogIndirect(&config, nullptr, nullptr, nullptr); FAILED(result)) {
        log::debug("shell", "the missing-runtime dialog could not be shown: HRESULT " +
                                std::to_string(static_cast<unsigned long>(result)));
    }
}

}  // namespace valdoria::platform
