// Alias expansion and the expansion of paths written in configuration files.
#include "fuzz_target.hpp"
#include "zelk_aliases/expand.hpp"
#include "zelk_aliases/registry.hpp"

ZELK_FUZZ_TARGET(aliases) {
  auto [a, b] = zelk_fuzz::split2(zelk_fuzz::as_text(data, size));
  zelk_aliases::AliasRegistry registry;
  (void)registry.register_alias("<DATA>", "/data/root", 8, "fuzz");
  (void)registry.register_alias("<S3>", "s3://bucket/prefix/", 5, "fuzz");
  (void)registry.register_alias(a, b, 3, "fuzz");
  (void)registry.expand_aliases(a, true);
  (void)registry.expand_aliases(b, false);
  (void)registry.apply_aliases(b);
  (void)registry.has_registered_alias_prefix(a);
  (void)zelk_aliases::AliasRegistry::make_token(a);
  (void)zelk_aliases::AliasRegistry::validate_path(b);
  (void)zelk_aliases::AliasRegistry::normalize_path(a);

  // A fixed outside world: every variable is set to its own name, reversed.
  static const zelk_aliases::ExpandEnv env{
      [](std::string_view name) -> std::optional<std::string> {
        if (name == "UNSET") return std::nullopt;
        return std::string(name.rbegin(), name.rend());
      },
      []() -> std::optional<std::string> { return std::string("/home/fuzz"); }};
  (void)zelk_aliases::expand_alias_path(a, std::nullopt, env);
  (void)zelk_aliases::expand_alias_path(a, b, env);
  return 0;
}
