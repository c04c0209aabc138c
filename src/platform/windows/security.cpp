/*
 * Builds an owner-only security descriptor from the process token. The user's SID is read from the
 * token, a DACL with one allow-all entry for that SID is built in acl_, and the descriptor points
 * at that DACL, so acl_ must stay alive while attributes() is in use.
 */
#include "platform/windows/security.hpp"

namespace valdoria::windows {

bool OwnerOnlySecurity::make(bool inherited) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD size = 0;
    // This first call, made with no buffer, only reports the size needed; it fails by design, so
    // its result is ignored.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    const bool have_user = size > 0 && GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    const DWORD error = GetLastError();
    CloseHandle(token);
    if (!have_user) {
        SetLastError(error);
        return false;
    }
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    // Room for the ACL header and one allow entry that holds the SID.
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    const DWORD inheritance = inherited ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
    // SE_DACL_PROTECTED keeps the parent's inheritable entries from being merged in, so the single
    // entry is the whole DACL.
    return InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) &&
           AddAccessAllowedAceEx(acl, ACL_REVISION, inheritance, FILE_ALL_ACCESS, sid) &&
           InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
           SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) &&
           SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
}

}  // namespace valdoria::windows
