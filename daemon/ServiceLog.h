#pragma once

#include <string_view>

namespace vpnd {

// One line on the service's standard error (the journal under systemd);
// safe from every thread. Never given a secret.
void ServiceLog(std::string_view text);

} // namespace vpnd
