/*
 * Runs the release tool as a separate program, through a shell or on a pseudo-terminal, to check
 * key generation, signing, verification, manifest writing and update checks. Keys and signatures
 * are exchanged with the minisign command in both directions, manifests are read back with the
 * launcher's own reader, and checks go to a local HTTPS server. Each test works in a fresh
 * temporary folder, and an error must be one line on standard error with status 1. TerminalJob
 * runs the tool under a small job-control shell, so that typed control keys and stops reach it as
 * they would from a terminal.
 */
#include "support/https_server.hpp"
#include "updater/base64.hpp"
#include "updater/manifest.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace valdoria;
namespace fs = std::filesystem;
using valdoria::test_support::HttpsServer;
using valdoria::test_support::RawReply;

namespace {

// status is the exit status, or -1 when the command did not exit normally; out and err hold the
// whole standard output and error.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Single-quotes text for the shell, writing each quote inside as '\'' so the shell joins the
// pieces: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
    std::string q = "'";
    for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A file that cannot be opened gives an empty string, which the comparisons then treat as wrong
// output.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Standard base64 with padding, three bytes to four characters: "ab" gives "YWI=", the missing
// third byte turning into "=".
std::string base64(const std::string& text) {
    std::string out;
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < text.size(); i += 3) {
        // Going through uint8_t stops bytes above 0x7F from sign-extending into the upper bits of
        // n.
        std::uint32_t n = static_cast<std::uint8_t>(text[i]) << 16;
        if (i + 1 < text.size()) n |= static_cast<std::uint8_t>(text[i + 1]) << 8;
        if (i + 2 < text.size()) n |= static_cast<std::uint8_t>(text[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < text.size() ? kAlphabet[(n >> 6) & 63] : '=';
        out += i + 2 < text.size() ? kAlphabet[n & 63] : '=';
    }
    return out;
}

std::string base64_of(const fs::path& path) {
    return base64(read_text(path));
}

class ReleaseToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array.
        char name[] = "/tmp/valdoria-release-test-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
        // Every test starts with this small installer, which sign, verify and publish then use as
        // setup.exe.
        write_text(dir_ / "setup.exe", "MZ installer of the test\n");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs a shell command in the test folder; `input` is its standard input.
    Outcome shell(const std::string& command, const std::string& input = "") {
        write_text(dir_ / "stdin", input);
        // The streams go to files in the folder, so files() lists stdin, stdout and stderr as
        // well; tests comparing listings leave those out.
        const std::string line = "cd " + quoted(dir_.string()) + " && (" + command + ") <stdin >stdout 2>stderr";
        const int raw = std::system(line.c_str());
        // std::system returns a wait status; a command ended by a signal is reported as -1.
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_text(dir_ / "stdout"), read_text(dir_ / "stderr")};
    }

    // valdoria-release with these arguments, and the password in the environment when given.
    Outcome tool(const std::string& arguments, const std::optional<std::string>& password = std::nullopt) {
        const std::string env = password ? "VALDORIA_RELEASE_PASSWORD=" + quoted(*password) + " " : "";
        // setsid -w starts the tool in a new session without a controlling terminal and waits for
        // it, which is why a missing password gives the no-terminal error below.
        return shell(env + "setsid -w " + quoted(RELEASE_TOOL) + " " + arguments);
    }

    static void expect_ok(const Outcome& o) { EXPECT_EQ(o.status, 0) << o.err; }
    // An error is exactly one line on standard error, with exit status 1.
    static void expect_error(const Outcome& o, const std::string& line) {
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, line + "\n");
    }

    // Sorted, so listings taken at different times compare equal whatever order the directory
    // gives.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
};

TEST_F(ReleaseToolTest, KeysAndSignaturesInteroperateWithMinisign) {
    struct Case {
        std::string maker;   // who made the key pair
        std::string signer;  // who signs
        bool legacy;
        bool encrypted;
    };
    // Encrypted keys cost seconds of scrypt each, so they get one case per direction.
    const Case cases[] = {
        {"ours", "minisign", false, false}, {"ours", "minisign", true, false}, {"minisign", "ours", false, false},
        {"minisign", "ours", true, false},  {"ours", "ours", true, false},     {"ours", "minisign", true, true},
        {"minisign", "ours", false, true},
    };
    const std::string password = "correct horse";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maker + " key, " + c.signer + " signs" + (c.legacy ? ", legacy" : "") +
                     (c.encrypted ? ", encrypted" : ""));
        // Each case deletes the previous case's files first, so it never verifies with a key or
        // signature that another case left behind.
        fs::remove(dir_ / "k.pub");
        fs::remove(dir_ / "k.key");
        fs::remove(dir_ / "setup.exe.minisig");
        const std::optional<std::string> key_password = c.encrypted ? std::optional(password) : std::nullopt;
        if (c.maker == "ours") {
            const Outcome made =
                tool(std::string("keygen -p k.pub -s k.key") + (c.encrypted ? "" : " -W"), key_password);
            expect_ok(made);
            // keygen prints the public key file in base64 followed by a newline, 153 characters in
            // all.
            EXPECT_EQ(made.out, base64_of(dir_ / "k.pub") + "\n");
            EXPECT_EQ(made.out.size(), 153u);
            // Only the owner may read or write the secret key file.
            EXPECT_EQ(fs::status(dir_ / "k.key").permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write);
        } else {
            expect_ok(shell(std::string("minisign -G -p k.pub -s k.key") + (c.encrypted ? "" : " -W"),
                            password + "\n" + password + "\n"));
        }
        if (c.signer == "ours") {
            const Outcome signed_ =
                tool(std::string("sign -s k.key setup.exe") + (c.legacy ? " -l" : ""), key_password);
            expect_ok(signed_);
            EXPECT_EQ(signed_.out, base64_of(dir_ / "setup.exe.minisig") + "\n");
            // Legacy signatures are verified without -H, all others with it.
            expect_ok(shell(std::string("minisign -V -p k.pub -m setup.exe") + (c.legacy ? "" : " -H")));
        } else {
            expect_ok(
                shell(std::string("minisign -S -s k.key -m setup.exe") + (c.legacy ? " -l" : ""), password + "\n"));
        }
        const Outcome verified = tool("verify -p k.pub setup.exe");
        expect_ok(verified);
        EXPECT_EQ(verified.out, "ok\n");
        // read_text runs twice here: once to find the end of the first line, once to take the two
        // characters that follow it.
        EXPECT_EQ(read_text(dir_ / "setup.exe.minisig").substr(read_text(dir_ / "setup.exe.minisig").find('\n') + 1, 2),
                  c.legacy ? "RW" : "RU");  // "Ed" or "ED" in base64
    }
}

TEST_F(ReleaseToolTest, KeygenNeverReplacesAFileUnlessForced) {
    expect_ok(tool("keygen -W -p k.pub -s k.key"));
    const std::string secret = read_text(dir_ / "k.key");
    // The secret key is checked first; the next call shows that an existing public key alone also
    // blocks, and that the other file is then not made.
    expect_error(tool("keygen -W -p k.pub -s k.key"), "k.key already exists (use -f to replace it)");
    expect_error(tool("keygen -W -p k.pub -s other.key"), "k.pub already exists (use -f to replace it)");
    EXPECT_EQ(read_text(dir_ / "k.key"), secret);
    EXPECT_FALSE(fs::exists(dir_ / "other.key"));
    // -f replaces both files, so the new secret key differs from the old one.
    expect_ok(tool("keygen -W -f -p k.pub -s k.key"));
    EXPECT_NE(read_text(dir_ / "k.key"), secret);
}

TEST_F(ReleaseToolTest, BadKeysAndPasswordsFailWithOneLineAndWriteNothing) {
    expect_ok(shell("minisign -G -p k.pub -s k.key", "pw\npw\n"));
    expect_ok(tool("keygen -W -p plain.pub -s plain.key"));
    std::string damaged = read_text(dir_ / "plain.key");
    const std::size_t second_line = damaged.find('\n') + 1;
    // Switching between A and B at 100 characters into the second line changes one character,
    // whatever was there.
    damaged[second_line + 100] = damaged[second_line + 100] == 'A' ? 'B' : 'A';  // inside the secret key
    write_text(dir_ / "damaged.key", damaged);
    // A second line far too short to hold a key.
    write_text(dir_ / "short.key", "untrusted comment: x\nRWQAAEIy\n");
    // An encrypted key whose scrypt memory limit asks for far more than minisign ever does.
    const std::string encrypted = read_text(dir_ / "k.key");
    const std::size_t line_start = encrypted.find('\n') + 1;
    auto line = updater::decode_base64(encrypted.substr(line_start, encrypted.find('\n', line_start) - line_start));
    // The layout must be this size for the byte changed below to be the one the comment names.
    ASSERT_TRUE(line && line->size() == 158);
    (*line)[53] = 0x7f;  // the top byte of the memory limit
    // Written back with the test's own encoder under a fresh comment line.
    write_text(dir_ / "costly.key", "untrusted comment: x\n" + base64(std::string(line->begin(), line->end())) + "\n");

    struct Case {
        std::string arguments;
        std::optional<std::string> password;
        std::string error;
    };
    const Case cases[] = {
        {"sign -s k.key setup.exe", "wrong", "k.key: wrong password for the secret key"},
        {"sign -s k.key setup.exe", std::nullopt, "no terminal to type the password on: set VALDORIA_RELEASE_PASSWORD"},
        {"sign -s damaged.key setup.exe", std::nullopt, "damaged.key: damaged secret key file"},
        {"sign -s short.key setup.exe", std::nullopt, "short.key: damaged secret key file"},
        {"sign -s costly.key setup.exe", "pw", "costly.key: damaged secret key file"},
        {"sign -s plain.key -t 'two\nlines' setup.exe", std::nullopt, "the trusted comment must be one line"},
        {"sign -s plain.key missing.exe", std::nullopt, "cannot read missing.exe: No such file or directory"},
        {"sign -s plain.key --pubkey x setup.exe", std::nullopt, "unknown option --pubkey (see --help)"},
        {"keygen -p new.pub -s new.key", std::nullopt,
         "no terminal to type the password on: set VALDORIA_RELEASE_PASSWORD"},
    };
    // The listing before the failing runs; after each run it must match apart from the std* files
    // that shell() writes.
    const auto before = files();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const Outcome o = tool(c.arguments, c.password);
        expect_error(o, c.error);
        EXPECT_EQ(o.out, "");
        auto now = files();
        std::erase_if(now, [](const std::string& n) { return n.starts_with("std"); });
        auto expected = before;
        std::erase_if(expected, [](const std::string& n) { return n.starts_with("std"); });
        EXPECT_EQ(now, expected);
    }
}

TEST_F(ReleaseToolTest, VerifyGivesTheLaunchersMessages) {
    expect_ok(tool("keygen -W -p k.pub -s k.key"));
    expect_ok(tool("keygen -W -p other.pub -s other.key"));
    // sign prints the signature file in base64 followed by a newline; the inline case below drops
    // that last character.
    const std::string signature = tool("sign -s k.key setup.exe").out;
    expect_ok(tool("sign -s other.key -x other.minisig setup.exe"));
    // One character differs from setup.exe, and the tampered file reuses setup.exe's signature.
    write_text(dir_ / "tampered.exe", "MZ installer of the tesT\n");
    write_text(dir_ / "tampered.exe.minisig", read_text(dir_ / "setup.exe.minisig"));

    struct Case {
        std::string arguments;
        std::string error;  // empty: "ok"
    };
    const Case cases[] = {
        {"verify -p k.pub setup.exe", ""},
        {"verify --pubkey " + base64_of(dir_ / "k.pub") + " --signature " + signature.substr(0, signature.size() - 1) +
             " setup.exe",
         ""},
        {"verify -p k.pub -x other.minisig setup.exe",
         "The signature was created with a different key than the one provided"},
        {"verify -p k.pub tampered.exe", "The signature verification failed"},
        {"verify -p k.pub --signature '' setup.exe", "Invalid encoding in minisign data"},
        {"verify setup.exe", "give --pubkey or -p (see --help)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const Outcome o = tool(c.arguments);
        if (c.error.empty()) {
            expect_ok(o);
            EXPECT_EQ(o.out, "ok\n");
        } else {
            expect_error(o, c.error);
        }
    }
}

TEST_F(ReleaseToolTest, ManifestIsWhatTheLauncherReads) {
    expect_ok(tool("keygen -W -p k.pub -s k.key"));
    expect_ok(tool("sign -s k.key setup.exe"));
    // The date has a +01:00 offset, read back as 3600 seconds; the URL containing a comma comes
    // back whole, so only the last comma divides URL from signature file.
    const Outcome written = tool(
        "manifest --version v0.1.2 --notes 'Notas' --pub-date 2026-12-01T10:00:00+01:00 "
        "--platform windows-x86_64-nsis=https://cdn.example/a,b/setup.exe,setup.exe.minisig "
        "--platform linux-x86_64=https://cdn.example/setup.sh,setup.exe.minisig -o latest.json");
    expect_ok(written);
    EXPECT_EQ(written.out, "latest.json\n");
    // The written file goes through the launcher's own reader, not just a JSON parser.
    const auto manifest = updater::read_manifest(nlohmann::json::parse(read_text(dir_ / "latest.json")));
    ASSERT_TRUE(manifest) << manifest.error().message;
    EXPECT_EQ(valdoria::to_string(manifest->version), "0.1.2");
    EXPECT_EQ(manifest->notes, "Notas");
    ASSERT_TRUE(manifest->pub_date);
    EXPECT_EQ(manifest->pub_date->offset_seconds, 3600);
    // With named platforms the manifest holds them as a map from key to entry.
    const auto& platforms = std::get<std::map<std::string, updater::PlatformEntry>>(manifest->platforms);
    ASSERT_EQ(platforms.size(), 2u);
    EXPECT_EQ(platforms.at("windows-x86_64-nsis").url.href(), "https://cdn.example/a,b/setup.exe");
    EXPECT_EQ(platforms.at("windows-x86_64-nsis").signature, base64_of(dir_ / "setup.exe.minisig"));

    expect_ok(tool(
        "manifest --version 0.1.2 --pub-date now --platform x=https://cdn.example/s,setup.exe.minisig -o now.json"));
    EXPECT_TRUE(updater::read_manifest(nlohmann::json::parse(read_text(dir_ / "now.json"))));

    struct Case {
        std::string arguments;
        std::string error;
    };
    const std::string platform = " --platform k=https://cdn.example/s,setup.exe.minisig";
    // Where the launcher would refuse, the error repeats its reader's message after a fixed
    // prefix; the other messages come from the tool's own argument checks.
    const Case cases[] = {
        {"--version 1.2" + platform,
         "the launcher would refuse this manifest: unexpected end of input while parsing minor version number"},
        {"--version 0.1.2 --platform k=cdn/setup.exe,setup.exe.minisig",
         "the launcher would refuse this manifest: relative URL without a base"},
        {"--version 0.1.2 --pub-date yesterday" + platform,
         "the launcher would refuse this manifest: invalid value for `pub_date`: the 'year' component could not be "
         "parsed"},
        {"--version 0.1.2 --platform k=https://cdn.example/s,setup.exe",
         "setup.exe: Invalid encoding in minisign data"},
        {"--version 0.1.2 --platform k=https://cdn.example/s",
         "--platform takes KEY=URL,SIGFILE, not k=https://cdn.example/s"},
        {"--version 0.1.2" + platform + platform, "platform k is given twice"},
        {"--version 0.1.2", "manifest needs at least one --platform (see --help)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        // -o comes before the case's arguments, and no output file may appear for any failing
        // case.
        expect_error(tool("manifest -o bad.json " + c.arguments), c.error);
        EXPECT_FALSE(fs::exists(dir_ / "bad.json"));
    }
    // The failed runs must leave no file whose name holds ".tmp-" in the folder.
    for (const std::string& name : files()) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
}

// valdoria-release on a pseudo-terminal of its own, run as a job by a small job-control shell in
// the terminal's session: the keys typed on it (^C, ^\, ^Z) reach the tool as they would from a
// person at a shell, and ^Z really stops it.
class TerminalJob {
public:
    // `ignored`: a signal the tool starts ignoring, as nohup does with SIGHUP.
    TerminalJob(const fs::path& dir, const std::vector<std::string>& arguments, int ignored = 0) {
        ::unsetenv("VALDORIA_RELEASE_PASSWORD");
        // If the pseudo-terminal or the pipes cannot be made, tool_ stays -1 and started() reports
        // false.
        if (::openpty(&master_, &terminal_, nullptr, nullptr, nullptr) != 0) return;
        ::fcntl(master_, F_SETFD, FD_CLOEXEC);
        ::fcntl(terminal_, F_SETFD, FD_CLOEXEC);
        // events carries the tool's pid and then each wait status from the shell to the test;
        // commands carries one byte per resume from the test to the shell.
        int events[2];
        int commands[2];
        if (::pipe2(events, O_CLOEXEC) != 0 || ::pipe2(commands, O_CLOEXEC) != 0) return;
        // Everything the children need is made before the fork: they only make system calls.
        const std::string program = RELEASE_TOOL;
        const std::string folder = dir.string();
        std::vector<std::string> words{program};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        // argv points into words, which lives until the fork; the child then has its own copy of
        // that memory.
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);

        shell_ = ::fork();
        if (shell_ == 0) {
            ::close(master_);
            // run_shell never returns, so the child never reaches the parent's code below.
            run_shell(terminal_, events[1], commands[0], program.c_str(), folder.c_str(), argv.data(), ignored);
        }
        ::close(events[1]);
        ::close(commands[0]);
        events_ = events[0];
        commands_ = commands[1];
        // The shell sends the tool's pid first; if it does not come within the deadline the job
        // counts as not started.
        if (!read_event(tool_)) tool_ = -1;
    }
    TerminalJob(const TerminalJob&) = delete;
    TerminalJob& operator=(const TerminalJob&) = delete;
    ~TerminalJob() {
        // A tool that has not ended, a stopped one included, is killed so it cannot outlive the
        // test; the shell is then killed and reaped.
        if (tool_ > 0 && !ended_) ::kill(tool_, SIGKILL);
        if (shell_ > 0) {
            ::kill(shell_, SIGKILL);
            ::waitpid(shell_, nullptr, 0);
        }
        // terminal_ stays open in the parent until here, so echo() can read the terminal's
        // settings at any time.
        for (const int fd : {master_, terminal_, events_, commands_})
            if (fd >= 0) ::close(fd);
    }

    [[nodiscard]] bool started() const { return tool_ > 0; }
    [[nodiscard]] const std::string& output() const { return output_; }

    // Whether the terminal echoes what is typed, as its settings say now.
    [[nodiscard]] bool echo() const {
        termios settings{};
        return ::tcgetattr(terminal_, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
    }

    // Bytes written to the master side arrive on the tool's terminal as typed keys, control keys
    // included.
    void type(std::string_view keys) { (void)!::write(master_, keys.data(), keys.size()); }
    // Sent straight to the tool's pid, not through the terminal, as kill from another shell would.
    void signal(int number) { ::kill(tool_, number); }

    // Waits until the tool has written `text` on the terminal `count` times in all.
    [[nodiscard]] bool wait_for_output(std::string_view text, int count = 1) {
        return wait_until([&] { return occurrences(text) >= count; });
    }

    [[nodiscard]] bool wait_for_echo(bool on) {
        return wait_until([&] { return echo() == on; });
    }

    // The tool's next change of state, as waitpid tells the shell: it ended or stopped.
    [[nodiscard]] std::optional<int> wait_for_status() {
        int status = 0;
        if (!read_event(status)) return std::nullopt;
        // ended_ stays false after a stop, so the destructor still kills a tool left stopped.
        ended_ = !WIFSTOPPED(status);
        return status;
    }

    // Continues the stopped tool, as `fg` would.
    void resume() { (void)!::write(commands_, "c", 1); }

private:
    static constexpr auto kDeadline = std::chrono::seconds(60);

    // The shell: gives the terminal to the tool's process group, reports each change of the
    // tool's state, and continues it when told to.
    [[noreturn]] static void run_shell(int terminal, int events, int commands, const char* program,
                                       const char* folder, char* const* argv, int ignored) {
        ::setsid();
        ::ioctl(terminal, TIOCSCTTY, 0);
        ::signal(SIGTTOU, SIG_IGN);  // handing the terminal over from the background
        // The shell is now the session leader with the terminal as its controlling terminal;
        // parent and child both set the process group and foreground group, so the tool owns the
        // terminal whichever runs first.
        const pid_t tool = ::fork();
        if (tool == 0) {
            ::setpgid(0, 0);
            ::tcsetpgrp(terminal, ::getpid());
            ::signal(SIGTTOU, SIG_DFL);
            // An ignored disposition survives execv, so the tool starts with this signal already
            // ignored.
            if (ignored != 0) ::signal(ignored, SIG_IGN);
            const rlimit no_core{0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);  // ^\ dumps no core here
            // The terminal becomes the tool's standard input, output and error.
            for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(terminal, fd);
            // Exit status 127 means chdir or execv failed.
            if (::chdir(folder) == 0) ::execv(program, argv);
            ::_exit(127);
        }
        ::setpgid(tool, tool);
        ::tcsetpgrp(terminal, tool);
        (void)!::write(events, &tool, sizeof tool);
        for (;;) {
            int status = 0;
            // WUNTRACED makes waitpid report stops as well as ends.
            if (::waitpid(tool, &status, WUNTRACED) < 0) ::_exit(1);
            (void)!::write(events, &status, sizeof status);
            // After reporting an end the shell exits; after a stop it waits for one byte on
            // commands before sending SIGCONT.
            if (!WIFSTOPPED(status)) ::_exit(0);
            char go = 0;
            if (::read(commands, &go, 1) != 1) ::_exit(1);
            ::kill(tool, SIGCONT);
        }
    }

    // Counts without overlap: "aaa" holds "aa" once.
    int occurrences(std::string_view text) const {
        int count = 0;
        for (auto at = output_.find(text); at != std::string::npos; at = output_.find(text, at + text.size())) ++count;
        return count;
    }

    // Reads what the tool writes on the terminal until `done` holds or the deadline passes.
    template <class Done>
    bool wait_until(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pollfd terminal{.fd = master_, .events = POLLIN, .revents = 0};
            // Polling in 10 ms steps rechecks done() even when nothing arrives, which the echo
            // waits need.
            if (::poll(&terminal, 1, 10) == 1) {
                char block[256];
                const ssize_t got = ::read(master_, block, sizeof block);
                if (got > 0) output_.append(block, static_cast<std::size_t>(got));
            }
        }
        return true;
    }

    template <class T>
    bool read_event(T& value) {
        pollfd events{.fd = events_, .events = POLLIN, .revents = 0};
        // One event may take up to the whole 60 s deadline.
        const int ready = ::poll(&events, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count()));
        // A short read counts as no event.
        return ready == 1 && ::read(events_, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
    }

    int master_ = -1;
    int terminal_ = -1;
    int events_ = -1;
    int commands_ = -1;
    pid_t shell_ = -1;
    pid_t tool_ = -1;
    bool ended_ = false;
    std::string output_;
};

std::string describe(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + ::strsignal(WTERMSIG(status));
    return std::string("stopped by ") + ::strsignal(WSTOPSIG(status));
}

class PasswordPromptTest : public ReleaseToolTest {
protected:
    void SetUp() override {
        ReleaseToolTest::SetUp();
        // A key stored in the clear and then marked as encrypted, with scrypt limits of zero:
        // sign asks for its password before any work, which is all these tests need.
        expect_ok(tool("keygen -W -p k.pub -s plain.key"));
        // Only the second line, the key data, is changed; the first line is replaced by a bare
        // comment line when written.
        const std::string plain = read_text(dir_ / "plain.key");
        const std::size_t start = plain.find('\n') + 1;
        auto line = updater::decode_base64(plain.substr(start, plain.find('\n', start) - start));
        ASSERT_TRUE(line && line->size() == 158);
        (*line)[2] = 'S';
        (*line)[3] = 'c';
        write_text(dir_ / "locked.key",
                   "untrusted comment: x\n" + base64(std::string(line->begin(), line->end())) + "\n");
    }

    // Splits on whitespace only, so no argument given this way can contain a space.
    static std::vector<std::string> words(const std::string& arguments) {
        std::istringstream in(arguments);
        std::vector<std::string> out;
        for (std::string word; in >> word;) out.push_back(word);
        return out;
    }
};

TEST_F(PasswordPromptTest, TheEchoComesBackWhenTheToolIsInterruptedAtThePrompt) {
    struct Case {
        std::string arguments;
        std::string typed_before;  // at the first prompt
        std::string prompt;        // where the tool is interrupted
        std::string keys;          // typed there, or else
        int sent = 0;              // the signal sent there
        int ends_by;
    };
    const Case cases[] = {
        {"keygen -p new.pub -s new.key", "", "Password: ", "\x03", 0, SIGINT},
        {"keygen -p new.pub -s new.key", "pw\r", "Password (again): ", "\x03", 0, SIGINT},
        {"sign -s locked.key setup.exe", "", "Password: ", "\x03", 0, SIGINT},
        {"sign -s locked.key setup.exe", "", "Password: ", "\x1c", 0, SIGQUIT},
        {"keygen -p new.pub -s new.key", "", "Password: ", "", SIGTERM, SIGTERM},
        {"sign -s locked.key setup.exe", "", "Password: ", "", SIGHUP, SIGHUP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments + " at \"" + c.prompt + "\", ending by " + ::strsignal(c.ends_by));
        TerminalJob job(dir_, words(c.arguments));
        ASSERT_TRUE(job.started());
        // Echo must be on before the tool runs, so losing it later is the tool's doing.
        ASSERT_TRUE(job.echo());
        ASSERT_TRUE(job.wait_for_output("Password: ")) << job.output();
        if (!c.typed_before.empty()) {
            // Waiting for echo to go off makes sure the tool is reading its password before
            // anything is typed.
            ASSERT_TRUE(job.wait_for_echo(false));
            // typed_before ends in "\r", which the terminal passes on as the end of a line, as
            // Enter does.
            job.type(c.typed_before);
            ASSERT_TRUE(job.wait_for_output(c.prompt)) << job.output();
        }
        ASSERT_TRUE(job.wait_for_echo(false)) << "the password was to be typed without echo";
        // Either a signal sent straight to the tool or a control key typed on its terminal.
        if (c.sent != 0)
            job.signal(c.sent);
        else
            job.type(c.keys);
        const auto status = job.wait_for_status();
        ASSERT_TRUE(status) << "the tool did not end; it wrote: " << job.output();
        // The tool must end by that very signal, not by an exit status.
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.ends_by) << describe(*status);
        // Echo must be back once the tool is gone, whichever way it ended.
        EXPECT_TRUE(job.echo()) << "the terminal was left without echo";
        // Neither keygen nor sign may leave a file when interrupted at the prompt.
        EXPECT_FALSE(fs::exists(dir_ / "new.key"));
        EXPECT_FALSE(fs::exists(dir_ / "setup.exe.minisig"));
    }
}

TEST_F(PasswordPromptTest, AStoppedPromptGivesTheEchoBackAndTakesItAgainWhenContinued) {
    TerminalJob job(dir_, words("keygen -p new.pub -s new.key"));
    ASSERT_TRUE(job.started());
    ASSERT_TRUE(job.wait_for_output("Password: ")) << job.output();
    ASSERT_TRUE(job.wait_for_echo(false));
    // The stop key is typed on the terminal, so it reaches the tool as a terminal-generated stop.
    job.type("\x1a");
    auto status = job.wait_for_status();
    ASSERT_TRUE(status) << job.output();
    ASSERT_TRUE(WIFSTOPPED(*status) && WSTOPSIG(*status) == SIGTSTP) << describe(*status);
    // While stopped, the terminal must echo again for whoever uses it next.
    EXPECT_TRUE(job.echo()) << "the terminal was left without echo while the tool is stopped";

    job.resume();
    // The second "Password: " shows the prompt was printed again after continuing.
    ASSERT_TRUE(job.wait_for_output("Password: ", 2)) << "no prompt after the tool was continued: " << job.output();
    ASSERT_TRUE(job.wait_for_echo(false)) << "the password was to be typed without echo";
    job.type("\x03");
    status = job.wait_for_status();
    ASSERT_TRUE(status) << job.output();
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << describe(*status);
    EXPECT_TRUE(job.echo());
}

TEST_F(PasswordPromptTest, ASignalTheToolWasStartedIgnoringStaysIgnoredAtThePrompt) {
    TerminalJob job(dir_, words("sign -s locked.key setup.exe"), SIGHUP);
    ASSERT_TRUE(job.started());
    ASSERT_TRUE(job.wait_for_output("Password: ")) << job.output();
    ASSERT_TRUE(job.wait_for_echo(false));
    // SIGHUP is sent first and must change nothing; the status then shows the tool ended by SIGINT
    // from the typed key.
    job.signal(SIGHUP);
    job.type("\x03");
    const auto status = job.wait_for_status();
    ASSERT_TRUE(status) << job.output();
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << describe(*status);
    EXPECT_TRUE(job.echo());
}

class ReleaseCheckTest : public ReleaseToolTest {
protected:
    static void SetUpTestSuite() {
        // The proxy variables are cleared so the tool connects straight to the local server.
        for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"})
            unsetenv(name);
        // One server for the whole suite, with one extra location that answers /none with 204.
        auto started = HttpsServer::start("    location = /none { return 204; }\n");
        ASSERT_TRUE(started) << started.error().message;
        server_ = std::move(*started);
    }
    static void TearDownTestSuite() { server_.reset(); }

    // Publishes an installer as release 0.1.2 for windows-x86_64-nsis twice: in latest.json signed
    // with the key that the checks trust, in wrong-key.json signed with another.
    void publish() {
        ASSERT_TRUE(server_);
        // The 25-byte installer plus 300000 '#' bytes makes the 300025 bytes that the download
        // case expects.
        const std::string installer = read_text(dir_ / "setup.exe") + std::string(300000, '#');
        write_text(dir_ / "setup.exe", installer);
        write_text(server_->documents() / "setup.exe", installer);
        expect_ok(tool("keygen -W -p k.pub -s k.key"));
        expect_ok(tool("keygen -W -p other.pub -s other.key"));
        // The same installer is signed with both keys; only the manifest signed with k is the one
        // the checks trust.
        for (const std::string key : {"k", "other"}) {
            expect_ok(tool("sign -s " + key + ".key -x " + key + ".minisig setup.exe"));
            const std::string name = key == "k" ? "latest.json" : "wrong-key.json";
            expect_ok(tool("manifest --version 0.1.2 --platform windows-x86_64-nsis=" + server_->url("/setup.exe") +
                           "," + key + ".minisig -o " + quoted((server_->documents() / name).string())));
        }
    }

    // Every check trusts k.pub only, so wrong-key.json is refused once its signature is checked.
    Outcome check(const std::string& arguments) {
        return tool("check --ca-file " + quoted(server_->ca_file()) + " --pubkey " + base64_of(dir_ / "k.pub") + " " +
                    arguments);
    }

    static inline std::unique_ptr<HttpsServer> server_;
};

TEST_F(ReleaseCheckTest, AsksAsTheLauncherOfTheCurrentVersionWithTheTrustedRootsOfOpenSsl) {
    expect_ok(tool("keygen -W -p k.pub -s k.key"));
    // A raw reply lets the test read back the exact request the tool sent.
    server_->set_raw_reply("/raw/none", RawReply{.bytes = "HTTP/1.1 204 No Content\r\n\r\n"});
    const std::string url = server_->url("/raw/none");
    const std::string check_without_ca_file =
        "setsid -w " + quoted(RELEASE_TOOL) + " check --current 0.9.3 --pubkey " + base64_of(dir_ / "k.pub") + " " + url;

    // With SSL_CERT_FILE naming the test CA and no --ca-file, the tool still trusts the server.
    const Outcome trusted = shell("SSL_CERT_FILE=" + quoted(server_->ca_file()) + " " + check_without_ca_file);
    expect_ok(trusted);
    EXPECT_EQ(trusted.out, "up to date\n");
    // The User-Agent carries the version given with --current.
    EXPECT_NE(server_->last_raw_request().find("User-Agent: valdoria-updater/0.9.3\r\n"), std::string::npos)
        << server_->last_raw_request();

    // Without those variables the server's certificate is not trusted, and the failure is the
    // launcher's one-line send error.
    expect_error(shell("env -u SSL_CERT_FILE -u SSL_CERT_DIR " + check_without_ca_file),
                 "error sending request for url (" + url + ")");
}

TEST_F(ReleaseCheckTest, SaysWhatTheLauncherWouldDo) {
    publish();
    const std::string latest = server_->url("/latest.json");
    struct Case {
        std::string arguments;
        std::string out;
        std::string error;
    };
    const Case cases[] = {
        {"--current 0.1.2 " + latest, "up to date\n", ""},
        {server_->url("/none"), "up to date\n", ""},
        {"--current 0.1.1 " + latest, "update 0.1.2 from windows-x86_64-nsis (" + server_->url("/setup.exe") + ")\n",
         ""},
        {"--current 0.1.1 --download " + latest,
         "update 0.1.2 from windows-x86_64-nsis (" + server_->url("/setup.exe") +
             ")\ndownloaded 300025 bytes, signature verified: the launcher would start an executable installer\n",
         ""},
        {"--download " + server_->url("/wrong-key.json"),
         "update 0.1.2 from windows-x86_64-nsis (" + server_->url("/setup.exe") + ")\n",
         "The signature was created with a different key than the one provided"},
        {server_->url("/missing.json"), "", "Could not fetch a valid release JSON from the remote"},
        {"--os linux " + latest, "",
         "None of the fallback platforms `[\"linux-x86_64-nsis\", \"linux-x86_64\"]` were found in the response "
         "`platforms` object"},
        {"http://127.0.0.1:9/latest.json", "",
         "The configured updater endpoint must use a secure protocol like `https`."},
        {"--current 1.2 " + latest, "", "--current: unexpected end of input while parsing minor version number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        // Both streams are compared: a failing download case must still have printed the update
        // line first.
        const Outcome o = check(c.arguments);
        EXPECT_EQ(o.out, c.out);
        if (c.error.empty()) {
            expect_ok(o);
        } else {
            expect_error(o, c.error);
        }
    }
}

}  // namespace
