#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

namespace valdoria::windows {

// A security descriptor whose DACL grants the current user, and nobody else, full access, and
// is protected from the permissions the parent folder would pass on.
class OwnerOnlySecurity {
public:
    // Returns false, with the error in GetLastError, when the descriptor cannot be made. With
    // `inherited`, what is later created inside a folder made with it is owner-only too.
    bool make(bool inherited);

    SECURITY_ATTRIBUTES attributes() {
        return {.nLength = sizeof(SECURITY_ATTRIBUTES), .lpSecurityDescriptor = &descriptor_, .bInheritHandle = FALSE};
    }

private:
    std::vector<std::uint8_t> user_;
    std::vector<std::uint8_t> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
};

}  // namespace valdoria::windows
