// The kind of a location: a built-in scheme or a custom one named by text.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace zelk_url {

class Scheme {
 public:
  // Unscoped so that `Scheme::S3` reads as a value and converts to a Scheme.
  enum Kind : std::uint8_t {
    File,      // local path: POSIX, Windows drive or network share
    Http,
    Https,
    S3,
    Gs,
    Abfs,
    Abfss,
    Api,       // no built-in provider serves it
    Relative,  // relative to the current directory
    Alias,     // starts with an alias token <NAME>
    Custom,    // any other scheme; name() is its own text
  };

  // Relative: the scheme of the empty text.
  Scheme() = default;
  Scheme(Kind kind) : kind_(kind) {}  // NOLINT: implicit on purpose
  // A Custom scheme with exactly this name (not lower-cased).
  static Scheme custom(std::string name) {
    Scheme s(Custom);
    s.custom_ = std::move(name);
    return s;
  }

  // Lower-cases ASCII A-Z, then maps the ten built-in names to their kind;
  // anything else (the empty text included) is Custom with the folded text.
  static Scheme from_scheme_str(std::string_view name);

  Kind kind() const noexcept { return kind_; }
  // The display text: "file", "http", ..., or a Custom scheme's own text.
  std::string_view name() const noexcept;

  friend bool operator==(const Scheme& a, const Scheme& b) noexcept {
    return a.kind_ == b.kind_ && (a.kind_ != Custom || a.custom_ == b.custom_);
  }
  // Whether the built-in stores of this scheme act on a URL's path alone:
  // local files and the s3, gs, abfs and abfss object stores. A query on such
  // a URL would leave them acting on another object than its text names, so
  // every piece that takes a location for them from outside refuses one.
  bool takes_no_query() const noexcept {
    switch (kind_) {
      case File: case Relative: case S3: case Gs: case Abfs: case Abfss: return true;
      default: return false;
    }
  }

  // Compares the kind only: `s == Scheme::Custom` holds for every custom name.
  bool operator==(Kind k) const noexcept { return kind_ == k; }

 private:
  Kind kind_ = Relative;
  std::string custom_;  // only for Custom
};

// The display text of a built-in kind ("custom" for Custom itself).
std::string_view kind_name(Scheme::Kind kind) noexcept;

inline std::ostream& operator<<(std::ostream& os, const Scheme& s) { return os << s.name(); }

}  // namespace zelk_url

template <>
struct fmt::formatter<zelk_url::Scheme> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const zelk_url::Scheme& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s.name(), ctx);
  }
};
