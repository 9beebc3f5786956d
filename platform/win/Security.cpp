/*
 * Builds, applies and checks access lists that name the current user alone. The user's SID is the
 * common ground: OwnerOnlySddl puts it into the descriptor text, SetOwnerOnly writes that to an
 * existing object, and IsOwnerOnly compares the entries it finds with it.
 */
#include "platform/win/Security.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include "platform/win/WinText.h"

namespace platform::win {

namespace {

struct CurrentUser {
  std::string sid;
  CurrentUser() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
      return;
    DWORD size = 0;
    // The first call only asks for the size, as the SID's length varies; the second fills the
    // buffer. A failure at any step leaves sid empty.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    if (size && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
      wchar_t* text = nullptr;
      if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        sid = Narrow(text);
        LocalFree(text);
      }
    }
    CloseHandle(token);
  }
};

} // namespace

std::string CurrentUserSid() {
  // Read once, on first use, and kept for the life of the process, an empty result included.
  static const CurrentUser user;
  return user.sid;
}

std::wstring OwnerOnlySddl(bool container) {
  // A file gets "D:P(A;;FA;;;<sid>)". A container adds OICI, so that files and folders made inside
  // inherit the entry.
  return L"D:P(A;" + std::wstring(container ? L"OICI" : L"") + L";FA;;;" + Wide(CurrentUserSid()) + L")";
}

bool SetOwnerOnly(const std::wstring& path, bool container, std::string* error) {
  if (CurrentUserSid().empty()) {
    if (error)
      *error = "the current user is unknown";
    return false;
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(OwnerOnlySddl(container).c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    if (error)
      *error = ErrorText(GetLastError());
    return false;
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  // The DACL points into the descriptor, which must therefore live until SetNamedSecurityInfoW has
  // returned.
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  const DWORD result = SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                             nullptr, dacl, nullptr);
  LocalFree(descriptor);
  // This function returns its error code directly, so GetLastError isn't asked.
  if (result != ERROR_SUCCESS) {
    if (error)
      *error = ErrorText(result);
    return false;
  }
  return true;
}

bool IsOwnerOnly(const std::wstring& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &descriptor) != ERROR_SUCCESS)
    return false;
  // A null DACL lets everyone in and an empty one lets nobody in; neither counts as owner-only.
  bool ownerOnly = dacl != nullptr && dacl->AceCount > 0;
  for (DWORD i = 0; ownerOnly && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) {
      ownerOnly = false;
      break;
    }
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE)
      continue;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) {
      ownerOnly = false;
      break;
    }
    // The first entry for another SID ends the loop with false. SIDs are compared as text; the
    // rights granted aren't looked at.
    ownerOnly = Narrow(text) == CurrentUserSid();
    LocalFree(text);
  }
  LocalFree(descriptor);
  return ownerOnly;
}

} // namespace platform::win
