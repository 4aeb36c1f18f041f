#include "zelk_storage/http_rules.hpp"

#include <mutex>

#include <curl/curl.h>

namespace zelk_storage::http {

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 32 || c >= 127 || c == ':' || c == ';') return false;
  }
  return true;
}

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

int curl_global_init_once() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_ALL); });
  return static_cast<int>(code);
}

}  // namespace zelk_storage::http
