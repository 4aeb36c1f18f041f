# Writes the concatenated certificates to BUNDLE and a C++ source OUT holding
# them as a byte array, with the bundle's SHA-256 and the package VERSION.
set(_pem "")
foreach(_cert IN LISTS CERTS)
  file(READ ${_cert} _text)
  string(APPEND _pem "${_text}")
  if(NOT _text MATCHES "\n$")
    string(APPEND _pem "\n")
  endif()
endforeach()
file(WRITE ${BUNDLE} "${_pem}")
file(SHA256 ${BUNDLE} _sha)
file(READ ${BUNDLE} _hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(LENGTH "${_hex}" _hexlen)
math(EXPR _len "${_hexlen} / 2")
file(WRITE ${OUT} "// Generated at build time from the root certificates of ZELK_CA_BUNDLE; do not edit.
#include <cstddef>
namespace zelk_auth::http::ca_bundle_data {
extern const unsigned char kBytes[] = {${_bytes}};
extern const std::size_t kSize = ${_len};
extern const char kSha256[] = \"${_sha}\";
extern const char kSourceVersion[] = \"ca-certificates ${VERSION}\";
}  // namespace zelk_auth::http::ca_bundle_data
")
