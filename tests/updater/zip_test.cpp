/*
 * Tests the updater's ZIP reading, extraction and installer preparation against archives built
 * byte by byte in memory. make_zip lays out local headers, a central directory and an end record
 * from TestEntry values, which can override the CRC or share one entry's data. end_record and
 * directory_start find header fields so a case can alter a single byte of a good archive. The
 * damage cases expect read_zip to fail with an exact message. The other tests check that
 * extraction stays inside its folder and that prepare_installer picks an installer or leaves
 * nothing behind.
 */
#include "updater/zip.hpp"

#include "updater/install.hpp"

#include "support/files.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace valdoria::updater {
using valdoria::test_support::read_text;
using valdoria::test_support::TempFolder;

namespace {


namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Data is always written as it is, with both sizes set to its length, so an entry with method 8
// holds raw bytes labelled as deflated. method and flags are copied unchanged into both headers.
struct TestEntry {
    std::string name;
    std::string data;
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    // Written into both the local and the central header, so the stored CRC disagrees with the
    // data, as in the bad CRC cases.
    std::optional<std::uint32_t> crc = std::nullopt;  // instead of the data's own
    // Must name an earlier entry, because its offset is looked up among the offsets already
    // recorded.
    std::optional<std::size_t> data_of = std::nullopt;  // no local header of its own: points at that entry's
};

// Little-endian, so 0x1234 gives 0x34 then 0x12. Bits above 16 are dropped.
void put16(Bytes& out, std::size_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Writes the low half first, so the signature 0x04034b50 becomes the bytes 50 4b 03 04.
void put32(Bytes& out, std::size_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

void put(Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

// A minimal archive writer, enough to make good and damaged archives field by field.
Bytes make_zip(const std::vector<TestEntry>& entries) {
    // Makes two passes. The first writes each local header and its data and records their offsets
    // and CRCs. The second writes the matching central directory, and the end record follows it.
    Bytes out;
    std::vector<std::size_t> offsets;
    std::vector<std::uint32_t> crcs;
    for (const TestEntry& e : entries) {
        // zlib's CRC-32 of the data, unless crc overrides it. The same value goes into both
        // headers.
        crcs.push_back(e.crc.value_or(
            static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())))));
        // A sharing entry writes no bytes here, so two central headers point at the same local
        // header.
        if (e.data_of) {
            offsets.push_back(offsets[*e.data_of]);
            continue;
        }
        offsets.push_back(out.size());
        // Each local header is 30 fixed bytes followed by the name and the data. The field after
        // the signature is the version, then flags at 6, method at 8, time and date at 10, CRC at
        // 14, the two sizes at 18 and 22, and the name length at 26.
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, e.flags);
        put16(out, e.method);
        put32(out, 0);  // time and date
        put32(out, crcs.back());
        put32(out, e.data.size());
        put32(out, e.data.size());
        put16(out, e.name.size());
        put16(out, 0);
        put(out, e.name);
        put(out, e.data);
    }
    // Recorded before the directory is written, because the end record points back here.
    const std::size_t directory_offset = out.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const TestEntry& e = entries[i];
        // Each central header is 46 fixed bytes followed by the name. The flags are at 8, the
        // method at 10, the CRC at 16, the sizes at 20 and 24, the disk at 34 and the local header
        // offset at 42.
        put32(out, 0x02014b50);
        put16(out, 20);
        put16(out, 20);
        put16(out, e.flags);
        put16(out, e.method);
        put32(out, 0);
        put32(out, crcs[i]);
        put32(out, e.data.size());
        put32(out, e.data.size());
        put16(out, e.name.size());
        put16(out, 0);  // extra
        put16(out, 0);  // comment
        put16(out, 0);  // disk
        put16(out, 0);  // internal attributes
        put32(out, 0);  // external attributes
        put32(out, offsets[i]);
        put(out, e.name);
    }
    const std::size_t directory_size = out.size() - directory_offset;
    // The end record is 22 bytes. The disk number is at 4, the entry counts at 8 and 10, and the
    // directory size and offset at 12 and 16.
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, entries.size());
    put16(out, entries.size());
    put32(out, directory_size);
    put32(out, directory_offset);
    // The comment length is zero, so the end record is always the last 22 bytes, which end_record
    // relies on.
    put16(out, 0);
    return out;
}

// Holds only for make_zip output with no comment, and needs at least 22 bytes.
std::size_t end_record(const Bytes& archive) {
    return archive.size() - 22;
}

// Reads the 32-bit directory offset at end record offset 16. The top byte is widened before its
// shift of 24, so a byte of 0x80 or more does not reach an int's sign bit.
std::size_t directory_start(const Bytes& archive) {
    const std::size_t at = end_record(archive) + 16;
    return archive[at] | archive[at + 1] << 8 | archive[at + 2] << 16 | static_cast<std::size_t>(archive[at + 3]) << 24;
}

// Backslashes become slashes, a trailing slash marks a directory and is dropped, and "./" and
// doubled slashes disappear. The order of the entries is kept. An archive holding only an end
// record reads without error.
TEST(ReadZip, ListsStoredEntriesWithNormalPaths) {
    const Bytes archive = make_zip({
        {.name = "setup.exe", .data = "MZ installer"},
        {.name = "docs/", .data = ""},
        {.name = "docs\\read me.txt", .data = "hello"},
        {.name = "./tools//x.bin", .data = ""},
    });
    const auto entries = read_zip(archive);
    ASSERT_TRUE(entries) << entries.error().message;
    ASSERT_EQ(entries->size(), 4u);
    const std::pair<std::string, bool> expected[] = {
        {"setup.exe", false}, {"docs", true}, {"docs/read me.txt", false}, {"tools/x.bin", false}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ((*entries)[i].path, expected[i].first);
        EXPECT_EQ((*entries)[i].directory, expected[i].second);
    }
    EXPECT_EQ(std::string((*entries)[2].data.begin(), (*entries)[2].data.end()), "hello");
    EXPECT_TRUE(read_zip(make_zip({}))) << "an empty archive";
}

// The archive is a function, so each case builds its bytes fresh.
struct DamageCase {
    std::string what;
    std::function<Bytes()> archive;
    std::string message;
};

TEST(ReadZip, RefusesWhatItCannotReadSafely) {
    const std::string invalid_path = "invalid Zip archive: Invalid file path";
    // The bad name comes second, after a valid entry, so a rejection doesn't hinge on the name
    // being first.
    const auto with_name = [](std::string name) {
        return [name] { return make_zip({{.name = "ok.txt", .data = "x"}, {.name = name, .data = "MZ"}}); };
    };
    const auto good = [] { return make_zip({{.name = "setup.exe", .data = "MZ installer"}}); };
    // Alters one good archive with a single 9-byte name and 12 bytes of data. Its local part is 30
    // + 9 + 12 = 51 bytes, so directory_start returns 51.
    const auto tampered = [good](std::function<void(Bytes&)> change) {
        return [good, change] {
            Bytes archive = good();
            change(archive);
            return archive;
        };
    };
    // Shared by both entries of the overlap case.
    const std::string big(1000, 'b');
    // In the offsets used below, local byte 26 set to 0xFF makes the name length 255, which runs
    // past the end. Central byte 45 set to 0x7F puts the local header past the end. Flipping
    // central byte 24 turns the stored size 12 into 13. End record byte 19 set to 0x7F moves the
    // directory out of range. Setting both counts to 2 announces one more header than exists. A
    // count of 0 entries on this disk against 1 in total counts as a multi-disk archive.
    const DamageCase cases[] = {
        {"deflated entry", [] { return make_zip({{.name = "setup.exe", .data = "\x01\x02", .method = 8}}); },
         "unsupported Zip archive: Compression method not supported"},
        {"encrypted entry", [] { return make_zip({{.name = "setup.exe", .data = "secret", .flags = 1}}); },
         "unsupported Zip archive: Password required to decrypt file"},
        {"encrypted deflated entry", [] { return make_zip({{.name = "a", .data = "s", .method = 8, .flags = 9}}); },
         "unsupported Zip archive: Password required to decrypt file"},
        {"parent folder", with_name("../x.exe"), invalid_path},
        {"parent after a folder", with_name("docs/../../x.exe"), invalid_path},
        {"parent with backslashes", with_name("docs\\..\\..\\x.exe"), invalid_path},
        {"absolute", with_name("/tmp/x.exe"), invalid_path},
        {"absolute with a backslash", with_name("\\x.exe"), invalid_path},
        {"drive letter", with_name("C:x.exe"), invalid_path},
        {"drive root", with_name("c:\\x.exe"), invalid_path},
        {"NUL in the name", with_name(std::string("x.exe\0.txt", 10)), invalid_path},
        {"empty name", with_name(""), invalid_path},
        {"only a dot", with_name("./"), invalid_path},
        {"bad CRC", [] { return make_zip({{.name = "setup.exe", .data = "MZ", .crc = 1234}}); }, "i/o error"},
        {"empty input", [] { return Bytes{}; }, "invalid Zip archive: Could not find EOCD"},
        {"truncated", tampered([](Bytes& a) { a.pop_back(); }), "invalid Zip archive: Could not find EOCD"},
        {"cut in the middle", tampered([](Bytes& a) { a.resize(a.size() / 2); }),
         "invalid Zip archive: Could not find EOCD"},
        {"damaged local header", tampered([](Bytes& a) { a[0] = 'X'; }), "invalid Zip archive: Invalid local file header"},
        {"local header past the end", tampered([](Bytes& a) { a[directory_start(a) + 45] = 0x7F; }),
         "invalid Zip archive: Invalid local file header"},
        {"data past the end", tampered([](Bytes& a) { a[26] = 0xFF; }), "invalid Zip archive: Invalid local file header"},
        {"stored sizes differ", tampered([](Bytes& a) { a[directory_start(a) + 24] ^= 1; }),
         "invalid Zip archive: Stored entry sizes differ"},
        {"directory past the end", tampered([](Bytes& a) { a[end_record(a) + 19] = 0x7F; }),
         "invalid Zip archive: Invalid central directory"},
        {"more entries than the directory holds", tampered([](Bytes& a) { a[end_record(a) + 8] = a[end_record(a) + 10] = 2; }),
         "invalid Zip archive: Invalid central directory header"},
        {"damaged directory header", tampered([](Bytes& a) { a[directory_start(a)] = 'X'; }),
         "invalid Zip archive: Invalid central directory header"},
        {"second disk", tampered([](Bytes& a) { a[end_record(a) + 4] = 1; }),
         "unsupported Zip archive: Multi-disk ZIP files are not supported"},
        {"entries on another disk", tampered([](Bytes& a) { a[end_record(a) + 8] = 0; }),
         "unsupported Zip archive: Multi-disk ZIP files are not supported"},
        {"entry starting on another disk", tampered([](Bytes& a) { a[directory_start(a) + 34] = 1; }),
         "unsupported Zip archive: Multi-disk ZIP files are not supported"},
        {"ZIP64 sizes", tampered([](Bytes& a) {
             // Sets both central sizes to 0xFFFFFFFF, the value that points to ZIP64 fields.
             for (std::size_t i = 20; i < 28; ++i) a[directory_start(a) + i] = 0xFF;
         }),
         "unsupported Zip archive: ZIP64 archives are not supported"},
        {"entries sharing their data",
         [big] {
             // Same data, so the same CRC and size. Only the shared offset is left to be refused.
             return make_zip({{.name = "a.exe", .data = big}, {.name = "b.exe", .data = big, .data_of = 0}});
         },
         "invalid Zip archive: Overlapping entries"},
    };
    for (const DamageCase& c : cases) {
        const auto entries = read_zip(c.archive());
        ASSERT_FALSE(entries) << c.what;
        EXPECT_EQ(entries.error().message, c.message) << c.what;
    }
}


// "docs\guide" gets no entry of its own, so extraction must create its folders. Files must come
// out as owner read and write only, and folders as owner-only.
TEST(ExtractZip, WritesFilesAndFoldersOwnerOnly) {
    const TempFolder temp;
    const auto open = os::create_private_folder(temp.path() / "out");
    ASSERT_TRUE(open);
    const os::Folder& folder = *open;
    const Bytes archive = make_zip({
        {.name = "empty/", .data = ""},
        {.name = "setup.exe", .data = "MZ installer"},
        {.name = "docs\\guide\\read me.txt", .data = "hello"},
    });
    const auto entries = read_zip(archive);
    ASSERT_TRUE(entries);
    ASSERT_TRUE(extract_zip(*entries, folder));
    EXPECT_EQ(read_text(folder.path() / "setup.exe"), "MZ installer");
    EXPECT_EQ(read_text(folder.path() / "docs/guide/read me.txt"), "hello");
    EXPECT_TRUE(fs::is_directory(folder.path() / "empty"));
#ifndef _WIN32
    // Windows has no such bits: the private folder's access list covers what is made in it.
    EXPECT_EQ(fs::status(folder.path() / "setup.exe").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(folder.path() / "docs/guide").permissions(), fs::perms::owner_all);
#endif
}

// Each archive must fail with "i/o error". None may write through a link, and a second entry with
// an existing name must not replace the first.
TEST(ExtractZip, NeitherFollowsLinksNorReplacesFiles) {
    const TempFolder temp;
    const auto open = os::create_private_folder(temp.path() / "out");
    ASSERT_TRUE(open);
    const os::Folder& folder = *open;
    const TempFolder elsewhere;
    // The first a.exe is written, and the duplicate must then fail.
    const Bytes twice = make_zip({{.name = "a.exe", .data = "MZ 1"}, {.name = "a.exe", .data = "MZ 2"}});
    std::vector<const Bytes*> archives = {&twice};
#ifndef _WIN32
    // Making links on Windows needs a privilege that a test cannot count on.
    fs::create_directory_symlink(elsewhere.path(), folder.path() / "sub");
    fs::create_symlink(elsewhere.path() / "target.exe", folder.path() / "link.exe");
    const Bytes through_folder = make_zip({{.name = "sub/x.exe", .data = "MZ"}});
    const Bytes through_file = make_zip({{.name = "link.exe", .data = "MZ"}});
    archives.push_back(&through_folder);
    archives.push_back(&through_file);
#endif
    for (const Bytes* archive : archives) {
        const auto entries = read_zip(*archive);
        ASSERT_TRUE(entries);
        const auto extracted = extract_zip(*entries, folder);
        ASSERT_FALSE(extracted);
        EXPECT_EQ(extracted.error().message, "i/o error");
    }
    // An empty target folder shows that neither link was followed.
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    // The first copy survives the failed duplicate.
    EXPECT_EQ(read_text(folder.path() / "a.exe"), "MZ 1");
}

struct ArchiveCase {
    std::string what;
    std::vector<TestEntry> entries;
    // Holds either the installer kind and file name expected, or the exact error message.
    std::variant<std::pair<InstallerKind, std::string>, std::string> expected;  // the installer, or the error
};

// Only a top-level entry ending in lowercase ".exe" or ".msi" is picked. Nested files, upper-case
// extensions, directory entries and the bare name ".exe" are not found. In the first case
// "bin/other.msi" comes earlier but is skipped for being nested, and the first top-level exe wins
// over the later "notes.exe.txt".
TEST(PrepareInstaller, TakesTheFirstTopLevelExeOrMsiOfAnArchive) {
    const std::string not_found = "binary for the current target not found in the archive";
    const ArchiveCase cases[] = {
        {"top-level exe beside others",
         {{.name = "docs/readme.txt", .data = "read me"},
          {.name = "bin/other.msi", .data = "\xD0\xCF"},
          {.name = "Valdoria Setup.exe", .data = "MZ setup"},
          {.name = "notes.exe.txt", .data = "notes"}},
         std::pair{InstallerKind::Nsis, std::string("Valdoria Setup.exe")}},
        {"top-level msi", {{.name = "package.msi", .data = "\xD0\xCF"}}, std::pair{InstallerKind::Msi, std::string("package.msi")}},
        {"exe in a subfolder only", {{.name = "bin/setup.exe", .data = "MZ"}, {.name = "bin\\x.msi", .data = ""}}, not_found},
        {"upper-case extension", {{.name = "SETUP.EXE", .data = "MZ"}, {.name = "Package.Msi", .data = ""}}, not_found},
        {"folders and hidden names", {{.name = "dir.exe/", .data = ""}, {.name = ".exe", .data = "MZ"}}, not_found},
        {"empty archive", {}, not_found},
        {"deflated entry", {{.name = "setup.exe", .data = "\x01", .method = 8}},
         "unsupported Zip archive: Compression method not supported"},
    };
    for (const ArchiveCase& c : cases) {
        const TempFolder temp;
        const auto installer = prepare_installer("Valdoria Launcher", "1.2.0", make_zip(c.entries), temp.path(),
                                                 random_below);
        if (const auto* expected = std::get_if<std::pair<InstallerKind, std::string>>(&c.expected)) {
            ASSERT_TRUE(installer) << c.what << ": " << installer.error().message;
            EXPECT_EQ(installer->kind, expected->first) << c.what;
            EXPECT_EQ(installer->file, expected->second) << c.what;
            // The work folder must be named "<name>-<version>-updater-" plus a suffix, directly
            // inside the given folder.
            EXPECT_TRUE(installer->folder.path().filename().string().starts_with("Valdoria Launcher-1.2.0-updater-"));
            EXPECT_EQ(installer->folder.path().parent_path(), temp.path());
        } else {
            ASSERT_FALSE(installer) << c.what;
            EXPECT_EQ(installer.error().message, std::get<std::string>(c.expected)) << c.what;
        }
    }
}

// A CRC mismatch must fail with "i/o error" and leave the temporary folder empty, so no work
// folder or partial files remain.
TEST(PrepareInstaller, WritesNothingForADamagedArchive) {
    const TempFolder temp;
    const auto installer = prepare_installer("Valdoria Launcher", "1.2.0",
                                             make_zip({{.name = "setup.exe", .data = "MZ", .crc = 7}}), temp.path(),
                                             random_below);
    ASSERT_FALSE(installer);
    EXPECT_EQ(installer.error().message, "i/o error");
    EXPECT_TRUE(fs::is_empty(temp.path()));
}

}  // namespace
}  // namespace valdoria::updater
