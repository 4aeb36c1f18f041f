/*
 * Tests for the alias registry: how tokens and paths are checked and normalized, how entries are
 * registered, looked up, removed and expanded, and what happens after a poisoned lock, a snapshot
 * or restore, or access from several threads. Each entry belongs to a slot made of a token, a
 * numeric tier and a source name. Lookups pick the highest tier, and within that tier the newest
 * entry. Most tests build their own registry, while the global test shares one instance through
 * two handles. The poisoning test installs a writer-step hook and resets it after each case.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zelk_aliases/registry.hpp"
#include "zelk_aliases/test_hooks.hpp"

namespace {

using zelk_aliases::AliasEntryInfo;
using zelk_aliases::AliasError;
using zelk_aliases::AliasRegistry;
using Kind = zelk_aliases::AliasError::Kind;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Builds the exact message an InvalidToken error gives, with the input repeated unchanged, so a
// trailing newline or blank shows up in the expected text.
std::string invalid_text(const std::string& t) {
  return "invalid alias token: " + t +
         ". Must be uppercase letters, digits, underscores, starting with a letter";
}

// bare_token accepts a name with or without angle brackets and returns it without them, so
// "<HOME>" gives "HOME". make_token gives the bracketed form. Both reject a trailing newline, text
// after the closing bracket, lowercase, a leading underscore or digit, an empty name and an
// unclosed bracket.
TEST(AliasTokens, BareAndFullForms) {
  struct Case {
    std::string in;
    const char* bare;  // nullptr: InvalidToken carrying `in`
  } cases[] = {
      {"HOME", "HOME"},   {"<HOME>", "HOME"}, {"<DATA_1>", "DATA_1"}, {"X9", "X9"},
      {"A_1", "A_1"},     {"HOME\n", nullptr}, {"<HOME>\n", nullptr}, {"<HOME>/x", nullptr},
      {" HOME", nullptr}, {"Home", nullptr},   {"_A", nullptr},       {"1A", nullptr},
      {"", nullptr},      {"<a>", nullptr},    {"<_A>", nullptr},     {"<1A>", nullptr},
      {"<>", nullptr},    {"<A", nullptr},
  };
  for (const auto& c : cases) {
    // Both functions get the same input, so the test also checks that they accept and reject the
    // same strings.
    auto bare = AliasRegistry::bare_token(c.in);
    auto full = AliasRegistry::make_token(c.in);
    if (c.bare) {
      // ASSERT stops the case before the optional is dereferenced.
      ASSERT_TRUE(bare.has_value()) << c.in;
      EXPECT_EQ(*bare, c.bare);
      // make_token is dereferenced without a check; the test expects it to succeed whenever
      // bare_token did.
      EXPECT_EQ(*full, "<" + std::string(c.bare) + ">");
    } else {
      ASSERT_FALSE(bare.has_value()) << c.in;
      // The error holds the raw input, so "HOME\n" is reported with its newline.
      EXPECT_EQ(bare.error(), AliasError::invalid_token(c.in));
      EXPECT_EQ(full.error().message(), invalid_text(c.in));
    }
  }
}

// normalize_path trims blanks and tabs and turns backslashes into slashes. It uppercases a drive
// letter and collapses repeated slashes, except after a scheme and at a leading "//". It resolves
// "." and ".." but keeps a trailing slash and a query. For example, "/tmp/x/../y/./z/" becomes
// "/tmp/y/z/", while "/.." stays as it is because there is nothing to go back over.
TEST(AliasPaths, NormalizeAndValidate) {
  const std::pair<const char*, const char*> normalized[] = {
      {"/data/x/", "/data/x/"}, {"s3://b//x/", "s3://b/x/"}, {"/", "/"},
      {"c:\\data", "C:/data"},  {" data\\x ", "data/x"},     {"./x", "./x"},
      {" c:\\data\\ ", "C:/data/"}, {"/tmp/x/../y/./z/", "/tmp/y/z/"}, {"c:/x/y/", "C:/x/y/"},
      {"", ""}, {"//srv/share/", "//srv/share/"}, {"http://h/a/b/../c?x=1", "http://h/a/c?x=1"},
      {"\t/tmp//x//", "/tmp/x/"}, {"/..", "/.."}, {"s3://b/k?v=1/", "s3://b/k?v=1/"},
  };
  for (auto [in, out] : normalized) EXPECT_EQ(AliasRegistry::normalize_path(in), out) << in;

  // A path of blanks alone counts as empty, so emptiness is checked after trimming.
  EXPECT_EQ(AliasRegistry::validate_path("   ").error(), AliasError::empty_path());
  EXPECT_EQ(AliasRegistry::validate_path("").error().message(), "alias path cannot be empty");
  auto nested = AliasRegistry::validate_path(" /x/<A>/y ");
  // The message quotes the input untrimmed, which is why two spaces follow the colon.
  EXPECT_EQ(nested.error().message(), "cannot nest aliases in path:  /x/<A>/y ");
  // "<a>" does not have token shape, so it is not a nested alias and the path passes through
  // unchanged.
  EXPECT_EQ(*AliasRegistry::validate_path("/x/<a>/y"), "/x/<a>/y");
  // validate_path returns the trimmed text.
  EXPECT_EQ(*AliasRegistry::validate_path(" s3://b/x/ "), "s3://b/x/");
}

// An alias whose path holds a query would fold every location below it onto
// one object of a store that acts on the path alone.
TEST(AliasPaths, AQueryIsRefusedWhereTheStoreWouldDropIt) {
  for (const char* path : {"s3://b/raw?sv=1&sig=abc", "S3://b/raw?", "gs://b/raw?x", "abfs://c/raw?x",
                           "abfss://c/raw?x", "/data/raw?x", "file:///data/raw?x", "raw?x", " c:\\raw?x "}) {
    auto v = AliasRegistry::validate_path(path);
    ASSERT_FALSE(v.has_value()) << path;
    // The error carries the path as given, surrounding blanks included.
    EXPECT_EQ(v.error(), AliasError::query_in_path(path));
  }
  AliasRegistry r;
  // register_alias refuses the query before anything is stored.
  EXPECT_EQ(r.register_alias("RAW", "s3://b/raw?sig=abc", 5, "s").error().kind, Kind::QueryInPath);
  // A batch call still succeeds as a whole: bad pairs come back as rejects, and the good pair is
  // stored.
  auto rejects = r.replace_source_aliases(4, "f.yaml", Pairs{{"RAW", "gs://b/raw?x"}, {"OK", "gs://b/raw"}});
  ASSERT_TRUE(rejects.has_value());
  ASSERT_EQ(rejects->size(), 1u);
  EXPECT_EQ((*rejects)[0].error.kind, Kind::QueryInPath);
  EXPECT_EQ(r.iter_entries().size(), 1u);
  // Other schemes' URLs take queries of their own.
  for (const char* path : {"https://h/data?token=1", "myproto://b/raw?x"}) {
    EXPECT_TRUE(AliasRegistry::validate_path(path).has_value()) << path;
  }
}

// Every error text leaves out what signs a URL and a URL's password, as the
// I/O errors do, whichever field holds them.
TEST(AliasErrors, LeaveOutSignaturesAndPasswords) {
  // Three forms of secret: a SAS signature query value, an X-Amz-Signature value, and the password
  // in a URL's user info.
  const std::string sas = "abfs://c/raw?sv=2024&sig=SECRETSIG";
  const std::string signed_s3 = "https://b.s3/raw?X-Amz-Signature=SECRETSIG&x=1";
  const std::string password = "https://user:SECRETPW@h/raw";
  AliasRegistry r;
  ASSERT_TRUE(r.register_alias("A", signed_s3, 5, "s").has_value());
  ASSERT_TRUE(r.register_alias("B", "/b", 5, "s").has_value());
  // A is already registered at tier 5 from "s" with a different path, so the first call hits a
  // conflict whose message holds both paths.
  const AliasError errors[] = {
      r.register_alias("A", password, 5, "s").error(),                 // conflict: both paths
      r.register_alias("C", " " + sas + " ", 5, "s").error(),         // query in path
      r.register_alias("C", password + "/<B>", 5, "s").error(),       // nested alias
      r.expand_aliases(password + "/<B>/x").error(),                   // token not first
      r.expand_aliases("<NOPE>" + sas, false).error(),                 // cannot expand
  };
  for (const AliasError& e : errors) {
    const std::string text = e.message();
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
  }
  // Only the secret value is replaced. The other query parameter "&x=1" and the user name stay
  // readable.
  EXPECT_EQ(errors[0].message(),
            "cannot change alias <A>: already registered as https://b.s3/raw?X-Amz-Signature=<redacted>&x=1, new "
            "path: https://user:<redacted>@h/raw. Use force=true to overwrite");
}

// A slot is token, tier and source. Registering the same path into the same slot again succeeds
// and adds nothing.
TEST(AliasRegister, SameSlotIsNoOpConflictsOrForcesInPlace) {
  AliasRegistry r;
  ASSERT_TRUE(r.register_alias("<A>", "/p", 5, "s1").has_value());
  ASSERT_TRUE(r.register_alias("<A>", "/p", 5, "s1").has_value());
  EXPECT_EQ(r.len(), 1u);

  // "A" and "<A>" name the same token, so this is the same slot with a different path and no
  // force.
  auto conflict = r.register_alias("A", "/q", 5, "s1");
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().message(),
            "cannot change alias <A>: already registered as /p, new path: /q. Use "
            "force=true to overwrite");
  // A refused conflict leaves the old path in place.
  EXPECT_EQ(*r.get("A"), "/p");

  // B is added after A, so the position check after the forced write means something.
  ASSERT_TRUE(r.register_alias("<B>", "/b", 5, "s1").has_value());
  // Force overwrites the existing entry's path rather than appending a new entry.
  ASSERT_TRUE(r.register_alias("A", "/q", 5, "s1", /*force=*/true).has_value());
  auto entries = r.iter_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].token, "<A>");  // kept its position
  EXPECT_EQ(entries[0].path, "/q");

  // A different source or a different tier is a different slot, so each call adds an entry:
  // A/s1/5, B, A/s2/5 and A/s1/6 make four.
  ASSERT_TRUE(r.register_alias("A", "/s2", 5, "s2").has_value());
  ASSERT_TRUE(r.register_alias("A", "/t6", 6, "s1").has_value());
  EXPECT_EQ(r.len(), 4u);

  // Input errors come first and change nothing.
  EXPECT_EQ(r.register_alias("a", "/x", 5, "s").error().kind, Kind::InvalidToken);
  // Checking order: token shape, then an empty path after trimming, then a nested token. A failure
  // at any of these stores nothing.
  EXPECT_EQ(r.register_alias("A", " ", 5, "s").error().kind, Kind::EmptyPath);
  EXPECT_EQ(r.register_alias("A", "<B>/x", 5, "s").error().kind, Kind::NestedAlias);
  EXPECT_EQ(r.len(), 4u);
}

// Tier numbers map to named precedences; this test shows 3 as DataConfigFile and 7 as CommandLine.
TEST(AliasLookup, HighestTierThenNewestEntryWins) {
  AliasRegistry r;
  ASSERT_TRUE(r.register_alias("A", "/low", 3, "s").has_value());
  ASSERT_TRUE(r.register_alias("A", "/high", 7, "s").has_value());
  EXPECT_EQ(*r.get("A"), "/high");
  // get_aliases lists each token once, with its winning path.
  EXPECT_EQ(r.get_aliases(), (Pairs{{"<A>", "/high"}}));
  // len counts entries, not tokens.
  EXPECT_EQ(r.len(), 2u);
  auto entries = r.iter_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (AliasEntryInfo{"<A>", "/low", "s", zelk_config::Precedence::DataConfigFile}));
  EXPECT_EQ(entries[1].precedence, zelk_config::Precedence::CommandLine);

  ASSERT_TRUE(r.register_alias("B", "/b1", 4, "s1").has_value());
  // Same tier and token from two sources: the later registration (/b2 from s2) wins.
  ASSERT_TRUE(r.register_alias("B", "/b2", 4, "s2").has_value());
  EXPECT_EQ(r.get_with_source("<B>"), std::make_pair(std::string("/b2"), std::string("s2")));
  // First-appearance order, each with the winning path.
  EXPECT_EQ(r.get_aliases(), (Pairs{{"<A>", "/high"}, {"<B>", "/b2"}}));
  EXPECT_TRUE(r.contains("B"));
  EXPECT_TRUE(r.contains("<B>"));
  // Lookups are case-sensitive, and a lowercase name is never a valid token.
  EXPECT_FALSE(r.contains("b"));
  EXPECT_FALSE(r.get("C").has_value());
  // An invalid name gives an empty result rather than an error.
  EXPECT_FALSE(r.get("bad token").has_value());
}

// Within a tier the newest entry wins, so removing an unrelated entry must
// not reorder the others.
TEST(AliasUnregister, RemovingAnUnrelatedAliasKeepsWhereOthersPoint) {
  // X is registered first, so removing it shifts the index of every other entry.
  AliasRegistry r;
  ASSERT_TRUE(r.register_alias("X", "/x", 5, "sx").has_value());
  ASSERT_TRUE(r.register_alias("A", "/p1", 5, "s1").has_value());
  ASSERT_TRUE(r.register_alias("A", "/p2", 5, "s2").has_value());
  ASSERT_EQ(*r.get("A"), "/p2");

  // unregister returns the path of the entry it removed.
  auto removed = r.unregister("<X>", 5, "sx");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, "/x");
  EXPECT_EQ(*r.get("A"), "/p2");
  auto entries = r.iter_entries();
  ASSERT_EQ(entries.size(), 2u);
  // The two A entries keep their relative order, so /p2 is still the newest.
  EXPECT_EQ(entries[0].path, "/p1");
  EXPECT_EQ(entries[1].path, "/p2");
}

// unregister matches token, tier and source together; the right token from the wrong source is
// reported as not registered.
TEST(AliasUnregister, MissingEntriesAndEmptiedTiers) {
  AliasRegistry r;
  // The fingerprint of an empty registry, used as the baseline.
  const std::uint64_t fresh = r.fingerprint();
  // The message uses the bracketed form even when given the bare name.
  EXPECT_EQ(r.unregister("A", 9, "s1").error().message(), "alias not registered: <A>");
  ASSERT_TRUE(r.register_alias("A", "/p", 9, "s2").has_value());
  EXPECT_EQ(r.unregister("A", 9, "s1").error(), AliasError::not_registered("<A>"));
  // The token is validated before the lookup.
  EXPECT_EQ(r.unregister("bad token", 9, "s2").error().kind, Kind::InvalidToken);

  ASSERT_TRUE(r.unregister("A", 9, "s2").has_value());
  EXPECT_EQ(r.len(), 0u);
  // The emptied tier stays until clear.
  EXPECT_NE(r.fingerprint(), fresh);
  r.clear();
  // clear drops the empty tiers too, which brings back the baseline.
  EXPECT_EQ(r.fingerprint(), fresh);
}

// replace_source_aliases removes the source's entries from every tier (OLD at tier 2 and OLD2 at
// tier 4) and then adds the valid pairs to the given tier. Rejects come back in batch order.
TEST(AliasReplaceSource, EvictsEveryTierAndReportsRejectsInOrder) {
  AliasRegistry r;
  ASSERT_TRUE(r.register_alias("OLD", "/old", 2, "f.yaml").has_value());
  ASSERT_TRUE(r.register_alias("OLD2", "/old2", 4, "f.yaml").has_value());
  ASSERT_TRUE(r.register_alias("KEEP", "/keep", 4, "other").has_value());

  // The path " e\\f " shows that replaced pairs are normalized, ending up as "e/f".
  const Pairs batch{{"A", "/a"}, {"bad", "/b"}, {"C", ""}, {"D", "/x/<A>"}, {"<E>", " e\\f "}};
  auto rejects = r.replace_source_aliases(4, "f.yaml", batch);
  ASSERT_TRUE(rejects.has_value());
  ASSERT_EQ(rejects->size(), 3u);
  EXPECT_EQ((*rejects)[0].token, "bad");
  EXPECT_EQ((*rejects)[0].error.kind, Kind::InvalidToken);
  EXPECT_EQ((*rejects)[1].token, "C");
  EXPECT_EQ((*rejects)[1].error.kind, Kind::EmptyPath);
  EXPECT_EQ((*rejects)[2].token, "D");
  EXPECT_EQ((*rejects)[2].error.kind, Kind::NestedAlias);

  auto entries = r.iter_entries();
  // KEEP was there before and stays first. The new entries are appended after it in batch order.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].token, "<KEEP>");
  EXPECT_EQ(entries[1].token, "<A>");
  EXPECT_EQ(entries[2].token, "<E>");
  EXPECT_EQ(entries[2].path, "e/f");
  EXPECT_EQ(entries[2].source, "f.yaml");

  // Repeats inside one batch stay separate; the later one wins.
  ASSERT_TRUE(r.replace_source_aliases(4, "g.yaml", Pairs{{"R", "/r1"}, {"R", "/r2"}}).has_value());
  // Both R entries are stored, and the later one is the newest in its tier.
  EXPECT_EQ(*r.get("R"), "/r2");

  // An empty batch only evicts, and still creates its tier.
  AliasRegistry empty;
  const std::uint64_t fresh = empty.fingerprint();
  ASSERT_TRUE(empty.replace_source_aliases(4, "f.yaml", Pairs{}).has_value());
  EXPECT_EQ(empty.len(), 0u);
  // Even an empty batch creates tier 4, so the fingerprint moves away from the baseline.
  EXPECT_NE(empty.fingerprint(), fresh);
}

// The registry keeps each source's entries indexed beside the tier lists. A
// long random run of every writer, checked after each step against a plain
// table that applies the documented rules directly, shows that the index
// never drifts from the lists: a source replaced or withdrawn many times
// takes exactly its own entries and leaves everyone else's order alone, also
// after a restore rebuilt the table. Sources are chosen so that "s" and "s/"
// are prefixes of several neighbours in sorted order.
TEST(AliasModel, EveryWriterMatchesThePlainTableOverALongRun) {
  using zelk_aliases::AliasEntry;
  using zelk_aliases::AliasTiers;
  // The pools are small, so slots collide often. The empty source and the empty prefix make sure
  // the match-everything cases come up.
  const char* tokens[] = {"A", "B", "C"};
  const char* paths[] = {"/p0", "/p1", "/p2"};
  const char* sources[] = {"s", "s/a", "s/b", "sa", "t", ""};
  const char* prefixes[] = {"s/", "s", "t", "x", ""};

  // r is the registry under test, model holds the same rules applied by hand, and saved is the
  // last snapshot, which starts out empty.
  AliasRegistry r;
  AliasTiers model;
  AliasTiers saved;
  // A fixed seed makes any failing step reproducible.
  std::mt19937 rng(20240611);
  // Whether a replace or a removal keeps to one tier: drawn apart, so that
  // the main sequence of steps stays what it was.
  std::mt19937 one_tier(7);
  // Picks a uniformly drawn element from any array, using the main generator.
  auto pick = [&](auto& array) { return array[rng() % std::size(array)]; };
  for (int step = 0; step < 4000; ++step) {
    // Tiers 1 to 3.
    const std::uint32_t tier = 1 + rng() % 3;
    const std::string source = pick(sources);
    const std::string tok = "<" + std::string(pick(tokens)) + ">";
    const std::string path = pick(paths);
    // The operations by share of draws: replace 30%, register 25%, unregister 20%, remove by
    // source 8%, remove by prefix 6%, snapshot 5%, restore 5% and clear 1%.
    const unsigned op = rng() % 100;
    if (op < 30) {
      // A batch of up to four pairs, repeats and a bad token included.
      Pairs batch;
      std::vector<AliasEntry> valid;
      // Zero to four pairs, so an empty batch comes up too.
      for (unsigned n = rng() % 5; n > 0; --n) {
        // About one pair in eight has an invalid token.
        const bool bad = rng() % 8 == 0;
        const std::string t = bad ? "bad" : pick(tokens);
        const std::string p = pick(paths);
        batch.emplace_back(t, p);
        if (!bad) valid.push_back(AliasEntry{"<" + t + ">", p, source});
      }
      // The in-tier variant evicts the source from the given tier only. The other variant evicts
      // it from every tier.
      const bool in_tier = one_tier() % 2 == 0;
      auto rejects = in_tier ? r.replace_source_aliases_in_tier(tier, source, batch)
                             : r.replace_source_aliases(tier, source, batch);
      ASSERT_TRUE(rejects.has_value());
      // Exactly the bad pairs are rejected.
      EXPECT_EQ(rejects->size(), batch.size() - valid.size());
      for (auto& [t, list] : model) {
        if (!in_tier || t == tier) std::erase_if(list, [&](const AliasEntry& e) { return e.source == source; });
      }
      // operator[] creates the tier even when no pair is valid, just as the registry does for an
      // empty batch.
      auto& target = model[tier];
      target.insert(target.end(), valid.begin(), valid.end());
    } else if (op < 55) {
      const bool force = rng() % 2 == 0;
      auto got = r.register_alias(tok, path, tier, source, force);
      auto& list = model[tier];
      auto it = std::find_if(list.begin(), list.end(),
                             [&](const AliasEntry& e) { return e.token == tok && e.source == source; });
      // The model's rules: a new slot appends, the same path or force overwrites in place, and
      // anything else is a conflict naming the old and new paths.
      if (it == list.end()) {
        list.push_back(AliasEntry{tok, path, source});
        EXPECT_TRUE(got.has_value()) << step;
      } else if (it->path == path || force) {
        it->path = path;
        EXPECT_TRUE(got.has_value()) << step;
      } else {
        ASSERT_FALSE(got.has_value()) << step;
        EXPECT_EQ(got.error(), AliasError::conflict(tok, it->path, path));
      }
    } else if (op < 75) {
      auto got = r.unregister(tok, tier, source);
      auto t = model.find(tier);
      // When the tier is missing, the default iterator is never compared, because the first test
      // in the condition below decides.
      auto it = t == model.end() ? std::vector<AliasEntry>::iterator{}
                                 : std::find_if(t->second.begin(), t->second.end(), [&](const AliasEntry& e) {
                                     return e.token == tok && e.source == source;
                                   });
      if (t == model.end() || it == t->second.end()) {
        ASSERT_FALSE(got.has_value()) << step;
        EXPECT_EQ(got.error(), AliasError::not_registered(tok));
      } else {
        ASSERT_TRUE(got.has_value()) << step;
        EXPECT_EQ(*got, it->path);
        // Only the entry goes; an emptied tier stays in the model, as in the registry.
        t->second.erase(it);
      }
    } else if (op < 83) {
      // The second source is drawn at random and may equal the first.
      const std::vector<std::string> gone{source, pick(sources)};
      if (one_tier() % 2 == 0) {
        r.remove_source_aliases_in_tier(tier, source);
        if (auto t = model.find(tier); t != model.end()) {
          std::erase_if(t->second, [&](const AliasEntry& e) { return e.source == source; });
        }
      } else {
        r.remove_aliases_from_sources(gone);
        for (auto& [t, list] : model) {
          std::erase_if(list, [&](const AliasEntry& e) { return std::ranges::count(gone, e.source) > 0; });
        }
      }
    } else if (op < 89) {
      const std::vector<std::string> chosen{pick(prefixes)};
      // Prefix matching is plain string matching. "s" removes s, s/a, s/b and sa; "s/" removes
      // only s/a and s/b; "" removes everything.
      r.remove_aliases_by_source_prefix(chosen);
      for (auto& [t, list] : model) {
        std::erase_if(list, [&](const AliasEntry& e) { return e.source.starts_with(chosen[0]); });
      }
    } else if (op < 94) {
      // A snapshot must equal the model at the moment it is taken.
      saved = r.snapshot_tiers();
      EXPECT_EQ(saved, model) << step;
    } else if (op < 99) {
      // Before the first snapshot, saved is empty, so a restore empties the registry.
      r.restore_tiers(saved);
      model = saved;
    } else {
      r.clear();
      model.clear();
    }
    // The whole table, tiers and order included, is compared after every step.
    ASSERT_EQ(r.snapshot_tiers(), model) << "after step " << step << ", operation " << op;
    // Every lookup goes through the index by token: it must choose what the
    // plain walk chooses (highest tier, then the newest entry of that tier).
    for (const char* name : {"A", "B", "C", "D"}) {
      const std::string t = "<" + std::string(name) + ">";
      const AliasEntry* want = nullptr;
      // Walks tiers from the highest down and each tier from its newest entry; the first match is
      // the expected winner.
      for (auto it = model.rbegin(); it != model.rend() && !want; ++it) {
        for (auto e = it->second.rbegin(); e != it->second.rend(); ++e) {
          if (e->token == t) {
            want = &*e;
            break;
          }
        }
      }
      SCOPED_TRACE("step " + std::to_string(step) + ", token " + t);
      ASSERT_EQ(r.get_with_source(name),
                want ? std::optional(std::make_pair(want->path, want->source)) : std::nullopt);
      ASSERT_EQ(r.contains(t), want != nullptr);
      ASSERT_EQ(r.has_registered_alias_prefix(t + "/x"), want != nullptr);
      // By default an unregistered leading token is left as it is instead of failing.
      ASSERT_EQ(*r.expand_aliases(t + "/x"), want ? want->path + "/x" : t + "/x");
    }
  }
}

// remove_aliases_from_sources matches whole source names, while remove_aliases_by_source_prefix
// matches leading text.
TEST(AliasRemove, BySourcesAndBySourcePrefix) {
  AliasRegistry r;
  ASSERT_TRUE(r.register_alias("A", "/a", 1, "s3://b/p/config.zelk.yaml").has_value());
  ASSERT_TRUE(r.register_alias("B", "/b", 2, "s3://b/q/config.zelk.yaml").has_value());
  ASSERT_TRUE(r.register_alias("C", "/c", 2, "API").has_value());
  ASSERT_TRUE(r.register_alias("D", "/d", 2, "s3://b/p/other.yaml").has_value());

  // An empty list removes nothing.
  r.remove_aliases_from_sources(std::vector<std::string>{});
  EXPECT_EQ(r.len(), 4u);
  // An unknown source name is ignored.
  r.remove_aliases_from_sources(std::vector<std::string>{"API", "nobody"});
  EXPECT_EQ(r.get_aliases(), (Pairs{{"<A>", "/a"}, {"<B>", "/b"}, {"<D>", "/d"}}));
  // The prefix removes A at tier 1 and D at tier 2, since both sources start with it.
  r.remove_aliases_by_source_prefix(std::vector<std::string>{"s3://b/p/"});
  EXPECT_EQ(r.get_aliases(), (Pairs{{"<B>", "/b"}}));
  // The empty prefix matches every source.
  r.remove_aliases_by_source_prefix(std::vector<std::string>{""});
  EXPECT_EQ(r.len(), 0u);
}

TEST(AliasExpand, LeadingTokensOnly) {
  AliasRegistry r;
  ASSERT_TRUE(r.register_alias("DATA", "s3://b/d", 3, "s").has_value());
  ASSERT_TRUE(r.register_alias("SLASH", "s3://b/d/", 3, "s").has_value());
  struct Case {
    const char* in;
    bool allow;
    const char* out;      // nullptr: error
    const char* message;  // when out is nullptr
  } cases[] = {
      {"<DATA>/x", true, "s3://b/d/x", nullptr},
      {"<DATA>x", true, "s3://b/dx", nullptr},
      {"<DATA>", false, "s3://b/d", nullptr},
      {"<SLASH>/x", true, "s3://b/d//x", nullptr},
      {"<NOPE>/x", true, "<NOPE>/x", nullptr},
      {"<NOPE>/x", false, nullptr, "cannot expand alias in: <NOPE>/x"},
      {"/a/<DATA>/x", true, nullptr, "alias token must be first in URL: /a/<DATA>/x"},
      {"/a/<DATA>/x", false, nullptr, "alias token must be first in URL: /a/<DATA>/x"},
      {"a<b", false, "a<b", nullptr},
      {"<lower>/x", false, "<lower>/x", nullptr},
      {"s3://b/x", false, "s3://b/x", nullptr},
  };
  for (const auto& c : cases) {
    auto got = r.expand_aliases(c.in, c.allow);
    if (c.out) {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.out);
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
}

// Unlike expand_aliases, expand_leading_token skips leading blanks, turns backslashes into
// slashes, reports an unregistered token as not registered, and returns text with a non-leading
// token unchanged.
TEST(AliasExpand, TheLeadingTokenOfALocation) {
  AliasRegistry r;
  ASSERT_TRUE(r.register_alias("DATA", "/data", 3, "s").has_value());
  struct Case {
    const char* in;
    const char* out;      // nullptr: error
    const char* message;  // when out is nullptr
  } cases[] = {
      {"<DATA>/x", "/data/x", nullptr},
      // Where URL parsing finds a token: past blanks, behind backslashes.
      {"  <DATA>\\x", "/data/x", nullptr},
      {"<NOPE>/x", nullptr, "alias not registered: <NOPE>"},
      {" <NOPE>/x", nullptr, "alias not registered: <NOPE>"},
      // No leading token: the text as it is.
      {"/a/<DATA>/x", "/a/<DATA>/x", nullptr},
      {"s3://b/<DATA>", "s3://b/<DATA>", nullptr},
      {"a<b", "a<b", nullptr},
      {"relative/x", "relative/x", nullptr},
  };
  for (const auto& c : cases) {
    auto got = zelk_aliases::expand_leading_token(r, c.in);
    if (c.out) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.out);
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
  // Once the registry is poisoned, even a registered token cannot be expanded.
  r.mark_poisoned();
  auto poisoned = zelk_aliases::expand_leading_token(r, "<DATA>/x");
  ASSERT_FALSE(poisoned.has_value());
  EXPECT_EQ(poisoned.error().kind, Kind::LockPoisoned);
}

TEST(AliasApply, LongestPathWinsWithoutBoundary) {
  AliasRegistry r;
  ASSERT_TRUE(r.register_alias("D", "s3://b/data", 3, "s").has_value());
  ASSERT_TRUE(r.register_alias("E", "s3://b/data/x", 3, "s").has_value());
  ASSERT_TRUE(r.register_alias("LOW", "/same", 1, "s").has_value());
  ASSERT_TRUE(r.register_alias("HIGH", "/same", 2, "s").has_value());
  const std::pair<const char*, const char*> cases[] = {
      {"s3://b/data/x/y", "<E>/y"}, {"s3://b/database", "<D>base"},
      {"s3://b", "s3://b"},         {"/same/z", "<HIGH>/z"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(r.apply_aliases(in), out) << in;
}

// has_alias_prefix checks only the shape of a leading token. has_registered_alias_prefix also
// needs that token to be registered, and "<AN>" does not match "<ANY>".
TEST(AliasPrefix, ShapeVersusRegistration) {
  AliasRegistry r;
  EXPECT_TRUE(AliasRegistry::has_alias_prefix("<ANY>/x"));
  EXPECT_FALSE(AliasRegistry::has_alias_prefix("x/<ANY>"));
  EXPECT_FALSE(r.has_registered_alias_prefix("<ANY>/x"));
  // Tier 0 is accepted.
  ASSERT_TRUE(r.register_alias("ANY", "/a", 0, "s").has_value());
  EXPECT_TRUE(r.has_registered_alias_prefix("<ANY>/x"));
  EXPECT_FALSE(r.has_registered_alias_prefix("<AN>/x"));
}

// In a poisoned registry, writers still validate their input first and then return LockPoisoned.
// Readers answer as if the table were empty. Expanding text without a token still works.
TEST(AliasPoisoned, WritersRefuseReadersSeeEmptyStateOpsStillWork) {
  AliasRegistry r;
  ASSERT_TRUE(r.register_alias("A", "/a", 1, "s").has_value());
  const auto fp = r.fingerprint();
  r.mark_poisoned();

  EXPECT_EQ(r.register_alias("B", "/b", 1, "s").error().kind, Kind::LockPoisoned);
  EXPECT_EQ(r.register_alias("b", "/b", 1, "s").error().kind, Kind::InvalidToken);  // input first
  EXPECT_EQ(r.unregister("A", 1, "s").error().message(), "alias registry lock poisoned");
  EXPECT_EQ(r.replace_source_aliases(1, "s", Pairs{}).error().kind, Kind::LockPoisoned);
  EXPECT_EQ(r.expand_aliases("<A>/x").error().kind, Kind::LockPoisoned);
  EXPECT_EQ(*r.expand_aliases("/plain"), "/plain");
  // These return nothing and leave the table as it was, as the fingerprint and snapshot checks
  // below show.
  r.clear();
  r.remove_aliases_by_source_prefix(std::vector<std::string>{""});
  EXPECT_FALSE(r.get("A").has_value());
  EXPECT_FALSE(r.contains("A"));
  EXPECT_FALSE(r.has_registered_alias_prefix("<A>"));
  EXPECT_EQ(r.len(), 0u);
  EXPECT_TRUE(r.get_aliases().empty());
  EXPECT_TRUE(r.iter_entries().empty());
  EXPECT_EQ(r.apply_aliases("/a/x"), "/a/x");

  // The table itself is intact and the whole-table operations still work.
  EXPECT_EQ(r.fingerprint(), fp);
  EXPECT_EQ(r.snapshot_tiers().size(), 1u);
  r.clear_tiers();
  EXPECT_TRUE(r.snapshot_tiers().empty());
  // clear_tiers empties the table but leaves the poisoned flag set.
  EXPECT_TRUE(r.poisoned());
}

// A writer that fails while it holds the lock: before its first change the
// table is as it was, still usable, and the failure reaches the caller; once
// it has begun to change the table, the lock is poisoned.
TEST(AliasPoisoned, OnlyAWriterThatFailedMidChangePoisons) {
  struct Case {
    const char* what;
    std::function<zelk::Result<void, AliasError>(AliasRegistry&)> write;
    bool adds;  // the writers that add entries have a mid-change step
  };
  const Case cases[] = {
      {"register new source", [](AliasRegistry& r) { return r.register_alias("N", "/n", 2, "new"); }, true},
      {"register known source", [](AliasRegistry& r) { return r.register_alias("N", "/n", 1, "s"); }, true},
      {"unregister",
       [](AliasRegistry& r) -> zelk::Result<void, AliasError> {
         // Reduces unregister's path result to the void result the case type expects.
         if (auto got = r.unregister("A", 1, "s"); !got) return zelk::unexpected(got.error());
         return {};
       },
       false},
      {"replace",
       [](AliasRegistry& r) -> zelk::Result<void, AliasError> {
         if (auto got = r.replace_source_aliases(3, "f", Pairs{{"A", "/f"}}); !got) {
           return zelk::unexpected(got.error());
         }
         return {};
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool mid_change : {false, true}) {
      // unregister adds nothing, so it is tested only with a failure before any change.
      if (mid_change && !c.adds) continue;
      AliasRegistry r;
      ASSERT_TRUE(r.register_alias("A", "/a", 1, "s").has_value());
      const auto before = r.snapshot_tiers();
      // The hook is called with false before a writer's first change and with true at its
      // mid-change step. It throws at whichever step this round targets.
      zelk_aliases::test_hooks::set_writer_step([&](bool changing) {
        if (changing == mid_change) throw std::bad_alloc();
      });
      if (mid_change) {
        // A throw mid-change is caught and reported as LockPoisoned, and readers then see an empty
        // table.
        auto got = c.write(r);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, Kind::LockPoisoned);
        EXPECT_TRUE(r.poisoned());
        EXPECT_FALSE(r.get("A").has_value());
      } else {
        // A throw before any change reaches the caller as the exception itself. The table and the
        // flag stay untouched.
        EXPECT_THROW(c.write(r), std::bad_alloc);
        EXPECT_FALSE(r.poisoned());
        EXPECT_EQ(r.snapshot_tiers(), before);
      }
      // Removes the hook, so the retry below and later tests run without it.
      zelk_aliases::test_hooks::set_writer_step(nullptr);
      if (mid_change) continue;
      // Usable as ever: the same write now goes through.
      EXPECT_TRUE(c.write(r).has_value());
      // Both registers add N (two entries), unregister removes A (none left), and replace adds A
      // at tier 3 from "f" (two entries).
      EXPECT_EQ(r.len(), c.adds ? 2u : 0u);
      EXPECT_TRUE(r.register_alias("Z", "/z", 1, "s").has_value());
      EXPECT_EQ(*r.get("Z"), "/z");
    }
  }
}

TEST(AliasProcessState, SnapshotRestoreFingerprintClear) {
  auto reg = std::make_shared<AliasRegistry>();
  // The holder wraps the registry and exposes snapshot, restore, fingerprint and clear.
  auto holder = zelk_aliases::make_alias_process_state(reg);
  EXPECT_EQ(holder->state_name(), "zelk_aliases::AliasRegistry");

  // Oracle: CPython hash() of the documented byte stream (empty tier 3, then
  // tier 7 with two entries).
  ASSERT_TRUE(reg->replace_source_aliases(3, "none", Pairs{}).has_value());
  ASSERT_TRUE(reg->register_alias("A", "s3://b/x", 7, "API").has_value());
  ASSERT_TRUE(reg->register_alias("B", "/q", 7, "f.yaml").has_value());
  // The fingerprint is unsigned, so it is cast to compare against the signed oracle value.
  EXPECT_EQ(static_cast<std::int64_t>(holder->fingerprint()), -2971692542464190067LL);

  // One snapshot is restored in two rounds, which shows that restoring does not use it up.
  auto snap = holder->snapshot();
  const auto entries = reg->iter_entries();
  const auto fp = holder->fingerprint();
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(reg->unregister("A", 7, "API").has_value());
    ASSERT_TRUE(reg->register_alias("C", "/c", 1, "s").has_value());
    ASSERT_TRUE(holder->restore(*snap).has_value());
    EXPECT_EQ(reg->iter_entries(), entries);
    EXPECT_EQ(holder->fingerprint(), fp);
  }

  // A payload of another type is refused, and the registry stays as it was.
  zelk_isolation::TypedPayload<int> wrong(1);
  auto refused = holder->restore(wrong);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "ProcessState::restore received a snapshot of the wrong type");
  EXPECT_EQ(reg->iter_entries(), entries);

  holder->clear();
  // hash(struct.pack('<Q', 0)): an empty table.
  EXPECT_EQ(static_cast<std::int64_t>(holder->fingerprint()), -4800647303603446203LL);
  // A second clear gives the same fingerprint.
  holder->clear();
  EXPECT_EQ(static_cast<std::int64_t>(holder->fingerprint()), -4800647303603446203LL);
}

// global_registry hands out one shared instance, and the holder from the process-state entry acts
// on that same instance.
TEST(AliasGlobal, OneInstanceAndItsHolder) {
  auto a = zelk_aliases::global_registry();
  auto b = zelk_aliases::global_registry();
  EXPECT_EQ(a.get(), b.get());
  auto entry = zelk_aliases::alias_process_state_entry();
  EXPECT_EQ(entry.state_name, "zelk_aliases::AliasRegistry");
  auto holder = entry.factory();
  ASSERT_TRUE(a->register_alias("GLOBAL_T", "/g", 8, "test").has_value());
  auto snap = holder->snapshot();
  holder->clear();
  // A clear through the holder is seen through handle a.
  EXPECT_FALSE(a->contains("GLOBAL_T"));
  ASSERT_TRUE(holder->restore(*snap).has_value());
  // A restore through the holder is seen through handle b.
  EXPECT_EQ(*b->get("GLOBAL_T"), "/g");
  // Empties the shared instance again.
  holder->clear();
}

// Writers and readers at once: a reader sees a source's whole slice or none
// of it, and every expansion is one of the published paths.
TEST(AliasConcurrency, ReplaceAndLookupFromManyThreads) {
  AliasRegistry r;
  constexpr int kWriters = 4, kRounds = 300;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  // Each writer uses its own tier (0 to 3) and source, and each replace publishes T and a
  // writer-specific U token with the same path.
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      const std::string src = "src" + std::to_string(w);
      for (int i = 0; i < kRounds; ++i) {
        const std::string p = "/w" + std::to_string(w) + "/" + std::to_string(i);
        auto res = r.replace_source_aliases(static_cast<std::uint32_t>(w), src,
                                            Pairs{{"T", p}, {"U" + std::to_string(w), p}});
        // Any error or rejected pair counts as a failure.
        if (!res || !res->empty()) ++bad;
      }
    });
  }
  for (int k = 0; k < 2; ++k) {
    threads.emplace_back([&] {
      while (!done.load()) {
        auto e = r.expand_aliases("<T>/x", false);
        // Without allow, expansion fails until a writer has published T. Only successful
        // expansions are checked.
        if (e && !e->starts_with("/w")) ++bad;
        // One source's slice is replaced whole: never 1 or 3 of its entries.
        std::size_t n = r.len();
        // Each source holds either no entries or both of its two, so the total is always even.
        if (n % 2 != 0) ++bad;
      }
    });
  }
  // Writers are joined first, then the readers are stopped.
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done = true;
  for (std::size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(bad.load(), 0);
  // Two entries for each writer.
  EXPECT_EQ(r.len(), 2u * kWriters);
  // The highest tier's newest entry wins.
  EXPECT_EQ(*r.get("T"), "/w3/" + std::to_string(kRounds - 1));
}

}  // namespace
