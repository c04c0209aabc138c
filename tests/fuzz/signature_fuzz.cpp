// Installer bytes, signature text and key text from anywhere: base64, both minisign file
// parsers and the verification must answer with a value, whatever they are given.
#include "updater/base64.hpp"
#include "updater/signature.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using namespace valdoria::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string signature = input.ConsumeRandomLengthString();
    const std::string key = input.ConsumeRandomLengthString();
    const std::vector<std::uint8_t> file = input.ConsumeRemainingBytes<std::uint8_t>();
    (void)decode_base64(signature);
    (void)parse_minisign_public_key(key);
    (void)parse_minisign_signature(signature);
    (void)verify_download(file, signature, key);
    return 0;
}
