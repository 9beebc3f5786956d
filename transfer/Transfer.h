#pragma once

#include "TransferWire.h"

namespace transfer {

// Performs one request with libcurl, blocking: a GET into memory that
// follows redirects, or a multipart POST of one file as the form field
// "userfile" whose reply is discarded. Server certificates are always
// verified, against the system's CAs and the request's extra CA file.
// Statuses of 400 and above are failures. libcurl's global initialisation
// must have been done before.
Reply Perform(const Request& request);

} // namespace transfer
