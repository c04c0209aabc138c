/*
 * Checks how the updater builds installer command lines: the NSIS and MSI parameter strings for
 * each install mode, the quoting of one launcher argument for each format, where msiexec is looked
 * up, and a splitter for Windows command lines. The last test runs the NSIS string back through
 * the splitter, so the NSIS escaping and the splitting must stay exact inverses of each other.
 */
#include "base/command_line.hpp"
#include "updater/command_line.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace valdoria::updater {
namespace {

using Args = std::vector<std::string>;

// One row of the parameters table: the NSIS and MSI strings expected for a mode, a list of
// launcher arguments and a list of extra installer arguments.
struct ParametersCase {
    InstallMode mode;
    Args launcher_args;
    Args installer_args;
    std::string nsis;
    std::string msi;
};

// As the rows show, Passive adds /P /R for NSIS and /passive for MSI, BasicUi adds no NSIS flag
// and /qb+, and Quiet adds /S /R and /quiet. Installer arguments follow the escaped launcher
// arguments in NSIS but come before AUTOLAUNCHAPP in MSI, and an empty launcher list still gives
// LAUNCHAPPARGS="".
TEST(InstallerParameters, FollowTheModeAndEscapeTheLauncherArguments) {
    // The path holds spaces, so the MSI string must wrap it in quotes after /i.
    const std::string package = "/tmp/Valdoria Launcher-1.2.0-updater-aB3dE9/Valdoria Launcher-1.2.0-installer.msi";
    const std::string q = "\"" + package + "\"";
    const ParametersCase cases[] = {
        {InstallMode::Passive, {}, {}, "/P /R /UPDATE /ARGS",
         "/i " + q + " /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\""},
        {InstallMode::Passive, {"--x=1", "a b"}, {}, R"(/P /R /UPDATE /ARGS --x=1 "a b")",
         "/i " + q + R"( /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="--x=1 ""a b""")"},
        {InstallMode::BasicUi, {}, {}, "/UPDATE /ARGS",
         "/i " + q + " /qb+ /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\""},
        {InstallMode::Quiet, {"--name=Two Words"}, {"/D=C:\\Games", "TARGETDIR=C:\\Games"},
         R"(/S /R /UPDATE /ARGS "--name=Two Words" /D=C:\Games TARGETDIR=C:\Games)",
         "/i " + q + R"( /quiet /promptrestart /D=C:\Games TARGETDIR=C:\Games AUTOLAUNCHAPP=True LAUNCHAPPARGS="--name=""Two Words""")"},
        {InstallMode::Passive, {"", "a/b"}, {}, R"(/P /R /UPDATE /ARGS "" "a/b")",
         "/i " + q + R"( /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=""""" a/b")"},
    };
    for (const ParametersCase& c : cases) {
        EXPECT_EQ(nsis_parameters(c.mode, c.launcher_args, c.installer_args), c.nsis);
        EXPECT_EQ(msi_parameters(c.mode, package, c.launcher_args, c.installer_args), c.msi);
    }
}

// Quotes are added only for empty arguments or ones holding a blank or a slash. A run of
// backslashes is doubled only when a quote or the closing quote follows it, so n backslashes
// before a quote become 2n+1: in a\\"b, two backslashes give five, then the quote. A lone 0xFF
// byte is not valid UTF-8 and comes out as the encoded U+FFFD.
TEST(EscapeNsisArgument, QuotesBlanksAndSlashesAndDoublesBackslashesBeforeQuotes) {
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"plain", "plain"},
        {"a/b", R"("a/b")"},
        {"a b", R"("a b")"},
        {"tab\there", "\"tab\there\""},
        {R"(C:\dir\file)", R"(C:\dir\file)"},
        {R"(a"b)", R"(a\"b)"},
        {R"(a\"b)", R"(a\\\"b)"},
        {R"(a\\"b)", R"(a\\\\\"b)"},
        {R"(C:\My Games\)", R"("C:\My Games\\")"},
        {R"(C:\My Games\\)", R"("C:\My Games\\\\")"},
        {R"(say "hi" now)", R"("say \"hi\" now")"},
        {"\xff", "\xEF\xBF\xBD"},
    };
    for (const auto& [argument, expected] : cases) EXPECT_EQ(escape_nsis_argument(argument), expected) << argument;
}

// Unlike NSIS, a slash or tab leaves the argument bare, and only a space or quote wraps it. The
// wrapping starts after the first '=' when there is one, so --name= stays outside. Every quote is
// then doubled for the quoted LAUNCHAPPARGS property: a wrapping quote becomes two and an inner
// quote becomes four, as a"b shows.
TEST(EscapeMsiArgument, DoublesQuotesForTheQuotedProperty) {
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("""")"},
        {"--x=1", "--x=1"},
        {"a/b", "a/b"},
        {"tab\there", "tab\there"},
        {"Two Words", R"(""Two Words"")"},
        {"--name=Two Words", R"(--name=""Two Words"")"},
        {"-k=a=b c", R"(-k=""a=b c"")"},
        {"-x y", R"(""-x y"")"},
        {R"(a"b)", R"(""a""""b"")"},
        {R"(--say="hi")", R"(--say=""""""hi"""""")"},
        {"\xff x", "\"\"\xEF\xBF\xBD x\"\""},
    };
    for (const auto& [argument, expected] : cases) EXPECT_EQ(escape_msi_argument(argument), expected) << argument;
}

// The System32 path is built only when SYSTEMROOT is given and reads as UTF-8. A missing value or
// a trailing 0xFF byte falls back to the bare msiexec.exe.
TEST(MsiexecFile, ComesFromTheSystemFolderWhenSystemrootIsText) {
    EXPECT_EQ(msiexec_file(std::string(R"(C:\Windows)")), R"(C:\Windows\System32\msiexec.exe)");
    EXPECT_EQ(msiexec_file(std::nullopt), "msiexec.exe");
    EXPECT_EQ(msiexec_file(std::string("C:\\Win\xff")), "msiexec.exe");
}

// Blanks and tabs split arguments but a newline does not. Backslashes are literal unless a quote
// follows: 2n of them give n and toggle quoting, 2n+1 give n and a literal quote. Inside quotes a
// doubled quote gives one literal quote and quoting continues, an unterminated quote runs to the
// end, and a trailing backslash is kept.
TEST(SplitWindowsCommandLine, FollowsTheRuntimeRules) {
    const std::pair<std::string, Args> cases[] = {
        {"", {}},
        {" \t ", {}},
        {R"("")", {""}},
        {R"(a "" b)", {"a", "", "b"}},
        {" a \t b ", {"a", "b"}},
        {R"("abc" d e)", {"abc", "d", "e"}},
        {R"(a\\\b d"e f"g h)", {R"(a\\\b)", "de fg", "h"}},
        {R"(a\\\"b c d)", {R"(a\"b)", "c", "d"}},
        {R"(a\\\\"b c" d e)", {R"(a\\b c)", "d", "e"}},
        {R"(a"b"" c d)", {R"(ab" c d)"}},
        {R"("unterminated arg)", {"unterminated arg"}},
        {R"(trailing\)", {R"(trailing\)"}},
        {"line\nbreak", {"line\nbreak"}},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(split_windows_command_line(line), expected) << line;
}

// BasicUi adds no mode flags, so the split must give /UPDATE, /ARGS and then each original
// argument unchanged, including the empty one, a lone quote, a lone backslash, a newline and a
// single space.
TEST(SplitWindowsCommandLine, ReadsBackTheNsisEscaping) {
    const Args arguments = {"", "plain", "a b", "a/b", "tab\there", R"(a"b)", R"(a\"b)", R"(\\"\)",
                            R"(C:\My Games\)", R"(C:\My Games\\)", R"(say "hi" now)", R"(")", R"(\)",
                            "--name=Two Words", "new\nline", "\"\"", " "};
    Args expected = {"/UPDATE", "/ARGS"};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(split_windows_command_line(nsis_parameters(InstallMode::BasicUi, arguments, {})), expected);
}

}  // namespace
}  // namespace valdoria::updater
