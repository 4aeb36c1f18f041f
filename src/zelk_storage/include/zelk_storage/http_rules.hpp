// Rules that every HTTP handle of the project applies before it sends
// anything: the asynchronous storage client and the blocking client of
// service access alike.
#pragma once

#include <string_view>

namespace zelk_storage::http {

// A header name is a token: visible ASCII without separators that would
// change how the line is read.
bool valid_header_name(std::string_view name);

// No CR, LF or NUL: those would end the line and let a value add headers.
bool valid_header_value(std::string_view value);

// libcurl's process-wide initialisation, done once; its result code
// (CURLE_OK, 0, on success).
int curl_global_init_once();

}  // namespace zelk_storage::http
