#pragma once

#include <string>

// Owner-only objects: a protected DACL that grants the current user alone
// full access (nothing inherited from the folder above). Internal to win/.
namespace platform::win {

// The current user's SID as text ("S-1-5-..."), empty when unknown.
std::string CurrentUserSid();
// SDDL for a protected DACL of the user alone; containers pass it on to
// what is made inside them.
std::wstring OwnerOnlySddl(bool container);
bool SetOwnerOnly(const std::wstring& path, bool container, std::string* error);
// True when the object's DACL grants access to the current user alone.
bool IsOwnerOnly(const std::wstring& path);

} // namespace platform::win
