// Packaging step: writes a copy of a built launcher whose bundle type marker names the installer
// that will carry it, so that the launcher asks its update endpoint for that kind of installer.
// usage: valdoria-bundle-type LAUNCHER.exe OUT.exe CODE
//
// CODE is one of the marker codes the launcher knows (NSS for an NSIS installer, MSI, DEB, RPM,
// APP). The launcher must hold the unpatched marker exactly once: none means it is not a launcher
// build (or was patched already), two would leave it unclear which one the launcher reads.

#include "updater/endpoint.hpp"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using valdoria::updater::installer_kind;
using valdoria::updater::kBundleTypePrefix;
using valdoria::updater::kBundleTypeUnpatchedCode;

struct PatchError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::vector<std::size_t> find_all(std::string_view haystack, std::string_view needle) {
    std::vector<std::size_t> found;
    for (auto at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1))
        found.push_back(at);
    return found;
}

// The bytes with the one unpatched marker's code replaced by `code`.
std::string patch(std::string bytes, std::string_view code) {
    const std::string marker = std::string(kBundleTypePrefix) + std::string(code);
    const auto kind = installer_kind(marker);
    if (!kind || code == kBundleTypeUnpatchedCode)
        throw PatchError("unknown bundle type code `" + std::string(code) + "`, expected one of NSS, MSI, DEB, RPM, APP");
    const std::string placeholder = std::string(kBundleTypePrefix) + std::string(kBundleTypeUnpatchedCode);
    const auto found = find_all(bytes, placeholder);
    if (found.empty()) throw PatchError("no unpatched bundle type marker found");
    if (found.size() > 1)
        throw PatchError(std::to_string(found.size()) + " unpatched bundle type markers found, expected exactly one");
    bytes.replace(found.front() + kBundleTypePrefix.size(), code.size(), code);
    return bytes;
}

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw PatchError("cannot read the file");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Written aside and renamed, so that a failed run leaves no half-written launcher behind.
void write_file(const std::string& path, const std::string& bytes) {
    const std::string tmp = path + ".tmp";
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        throw PatchError("cannot write " + path);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: valdoria-bundle-type LAUNCHER.exe OUT.exe CODE\n";
        return 2;
    }
    try {
        write_file(argv[2], patch(read_file(argv[1]), argv[3]));
    } catch (const PatchError& e) {
        std::cerr << argv[1] << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
