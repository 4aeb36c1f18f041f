#include "zelk_url/scheme.hpp"

#include <array>

namespace zelk_url {
namespace {

constexpr std::array<std::string_view, 11> kNames = {
    "file", "http", "https", "s3", "gs", "abfs", "abfss", "api", "relative", "alias", "custom",
};

char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

}  // namespace

std::string_view kind_name(Scheme::Kind kind) noexcept { return kNames[kind]; }

std::string_view Scheme::name() const noexcept { return kind_ == Custom ? std::string_view(custom_) : kNames[kind_]; }

Scheme Scheme::from_scheme_str(std::string_view name) {
  // The built-in names are at most 8 bytes: fold those on the stack and only
  // allocate for a custom name.
  if (name.size() <= 8) {
    char buf[8];
    for (std::size_t i = 0; i < name.size(); ++i) buf[i] = ascii_lower(name[i]);
    std::string_view folded(buf, name.size());
    for (std::size_t k = 0; k < Custom; ++k)
      if (kNames[k] == folded) return Scheme(static_cast<Kind>(k));
    return custom(std::string(folded));
  }
  std::string folded(name);
  for (char& c : folded) c = ascii_lower(c);
  return custom(std::move(folded));
}

}  // namespace zelk_url
