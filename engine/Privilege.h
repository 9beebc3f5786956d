#pragma once

#include <string>

namespace engine {

// Makes sure openvpn will be able to create the tunnel: root passes as it is;
// otherwise CAP_NET_ADMIN must be permitted to the engine, and it is raised
// into the ambient set so that openvpn (and the programs it runs) keep it
// across exec. False with a reason when neither holds.
bool PrepareNetworkPrivilege(std::string* detail);

// True when the engine runs with privileges its caller lacks (file
// capabilities or set-user-ID): the environment must not choose programs
// then.
bool RunsElevated();

} // namespace engine
