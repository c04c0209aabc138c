// Archives from anywhere: whatever the reader accepts is extracted into a fresh folder inside a
// sandbox folder, and nothing may appear in the sandbox beside it.
#include "updater/zip.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace valdoria::updater;

namespace {

// Made once per run and removed when the fuzzer ends.
struct Sandbox {
    fs::path folder;
    Sandbox() {
        std::string pattern = (fs::temp_directory_path() / "valdoria-zip-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        folder = pattern;
    }
    ~Sandbox() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

// Relative and made only of normal components joined by "/", as the reader promises.
bool is_plain_relative(std::string_view path) {
    if (path.empty()) return false;
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string_view::npos) return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto entries = read_zip(std::span(data, size));
    if (!entries) return 0;
    for (const ZipEntry& entry : *entries) {
        if (!is_plain_relative(entry.path)) std::abort();
    }
    static const Sandbox sandbox;
    const fs::path target = sandbox.folder / "target";
    auto folder = valdoria::os::create_private_folder(target);
    if (!folder) std::abort();
    (void)extract_zip(*entries, *folder);
    for (const fs::directory_entry& entry : fs::directory_iterator(sandbox.folder)) {
        if (entry.path() != target) std::abort();
    }
    fs::remove_all(target);
    return 0;
}
