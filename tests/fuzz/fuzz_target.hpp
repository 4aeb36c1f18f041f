// One harness body serves two builds: under clang's libFuzzer it is the
// fuzzer's entry point; in the ordinary test builds it registers itself with
// the replay driver, which runs the kept corpus and crash inputs through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#ifdef ZELK_LIBFUZZER
#define ZELK_FUZZ_TARGET(name) \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
#else
namespace zelk_fuzz {
using Target = int (*)(const std::uint8_t*, std::size_t);
bool register_target(const char* name, Target target);
}  // namespace zelk_fuzz
#define ZELK_FUZZ_TARGET(name)                                                        \
  static int zelk_fuzz_##name(const std::uint8_t* data, std::size_t size);            \
  [[maybe_unused]] static const bool zelk_fuzz_registered_##name =                    \
      zelk_fuzz::register_target(#name, zelk_fuzz_##name);                             \
  static int zelk_fuzz_##name(const std::uint8_t* data, std::size_t size)
#endif

namespace zelk_fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits the input at the first NUL: harnesses with two inputs (a document and
// a query, a token and a key) take one from each side.
inline std::pair<std::string_view, std::string_view> split2(std::string_view text) {
  auto nul = text.find('\0');
  if (nul == std::string_view::npos) return {text, {}};
  return {text.substr(0, nul), text.substr(nul + 1)};
}

}  // namespace zelk_fuzz
