// The missing-runtime dialog's settings, and what a click on its link does.

#include "platform/windows/runtime_dialog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using valdoria::platform::LinkOpener;
using valdoria::platform::missing_runtime_dialog;

// Each link the dialog's callback hands to record, in order; it is global because record is passed
// as a bare function address with no state of its own.
std::vector<std::wstring> opened;

void record(const wchar_t* link) { opened.emplace_back(link); }

TEST(MissingRuntimeDialog, HasTheTextsAndFlags) {
    constexpr LinkOpener open = &record;
    // Every field the dialog reads is compared, so a changed text, flag, button or icon fails this
    // test.
    const TASKDIALOGCONFIG config = missing_runtime_dialog(open);
    EXPECT_EQ(config.cbSize, sizeof(TASKDIALOGCONFIG));
    EXPECT_EQ(config.hwndParent, nullptr);
    EXPECT_EQ(config.dwFlags, 0x1 | 0x8);  // links enabled, cancellation allowed
    EXPECT_EQ(config.dwCommonButtons, 0x1);
    EXPECT_EQ(std::wstring(config.pszWindowTitle), L"Error");
    EXPECT_EQ(config.pszMainIcon, MAKEINTRESOURCEW(0xFFFE));
    EXPECT_EQ(config.pszMainInstruction, nullptr);
    // The text is compared exactly, including the anchor markup that the links flag turns into a
    // clickable link.
    EXPECT_EQ(std::wstring(config.pszContent),
              L"Could not find the WebView2 Runtime.\n\n"
              L"Make sure it is installed or download it from "
              L"<A href=\"https://developer.microsoft.com/microsoft-edge/webview2/#download\">"
              L"https://developer.microsoft.com/microsoft-edge/webview2/#download</A>\n\n"
              L"You may have it installed on another user account, but it is not available for this one.\n");
    EXPECT_EQ(config.cButtons, 0u);
    EXPECT_EQ(config.pszVerificationText, nullptr);
    EXPECT_EQ(config.pszExpandedInformation, nullptr);
    EXPECT_EQ(config.pszFooter, nullptr);
    EXPECT_EQ(config.cxWidth, 0u);
}

TEST(MissingRuntimeDialog, AClickedLinkIsOpenedAndTheDialogStaysOpen) {
    constexpr LinkOpener open = &record;
    const TASKDIALOGCONFIG config = missing_runtime_dialog(open);
    ASSERT_NE(config.pfCallback, nullptr);
    // Cleared before any callback runs, so only links opened in this test count.
    opened.clear();
    const wchar_t* link = L"https://example.invalid/page";
    // S_OK keeps the dialog open; only the link notification opens anything.
    EXPECT_EQ(config.pfCallback(nullptr, TDN_CREATED, 0, 0, config.lpCallbackData), S_OK);
    EXPECT_EQ(config.pfCallback(nullptr, TDN_HYPERLINK_CLICKED, 0, reinterpret_cast<LPARAM>(link),
                                config.lpCallbackData),
              S_OK);
    EXPECT_EQ(opened, std::vector<std::wstring>{link});
}

}  // namespace
