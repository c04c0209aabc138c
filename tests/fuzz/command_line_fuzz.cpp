// Launcher arguments: escaped for the installer's command line and split again by the Windows
// rules, they must come back as they went in.
#include "base/text.hpp"
#include "base/command_line.hpp"
#include "updater/command_line.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace valdoria;
using namespace valdoria::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    std::vector<std::string> arguments;
    std::string line;
    while (input.remaining_bytes() > 0) {
        const std::string argument = input.ConsumeRandomLengthString();
        arguments.push_back(valdoria::utf8_lossy(argument));
        line += (line.empty() ? "" : " ") + escape_nsis_argument(argument);
    }
    if (split_windows_command_line(line) != arguments) std::abort();
    return 0;
}
