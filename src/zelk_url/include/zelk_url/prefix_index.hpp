// Prefix keys (canonical prefix texts that match at "/" boundaries) and an
// ordered map keyed by them that answers which prefixes cover a location.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zelk_url/normalize.hpp"
#include "zelk_url/url.hpp"

namespace zelk_url {

class PrefixKey {
 public:
  // The empty key: the key of "/", which covers every absolute POSIX or
  // network-share path.
  PrefixKey() = default;
  // The key of a URL text: trim, parse, render with to_str, drop every
  // trailing "/". "s3://b/x/", "S3://b/x" and " s3://b//x " give "s3://b/x".
  explicit PrefixKey(std::string_view text) : text_(canonical_prefix(text)) {}
  explicit PrefixKey(const char* text) : PrefixKey(std::string_view(text)) {}
  explicit PrefixKey(const std::string& text) : PrefixKey(std::string_view(text)) {}
  // The key of a parsed URL: its rendered text without trailing "/", taken
  // as it stands. A text is trimmed once, as it is parsed: a URL whose path
  // ends in a blank (a directory "x ") keeps it in its key.
  explicit PrefixKey(const Url& url) : PrefixKey(as_built(url.to_str())) {}
  // The key of a text that already is a location's one text, made once by
  // the piece that makes them: every trailing "/" dropped, and nothing else.
  // It is neither trimmed nor parsed again, so a directory whose name ends in
  // a blank or holds "?" keeps it ("/w/a?b/x" and "/w/settled " are keys as
  // they stand; the text constructor would cut the first at "?" and trim
  // the second).
  static PrefixKey as_built(std::string text) {
    // Bound: the text's length ("//" leaves the empty key).
    while (!text.empty() && text.back() == '/') text.pop_back();
    PrefixKey key;
    key.text_ = std::move(text);
    return key;
  }

  const std::string& str() const noexcept { return text_; }
  std::string_view view() const noexcept { return text_; }
  bool empty() const noexcept { return text_.empty(); }

  // This key is `other`, or a proper prefix of it followed by "/".
  bool covers(const PrefixKey& other) const noexcept { return is_prefix_match(text_, other.text_); }

  // Byte order (char_traits<char> compares as unsigned char).
  friend auto operator<=>(const PrefixKey&, const PrefixKey&) = default;
  friend bool operator==(const PrefixKey&, const PrefixKey&) = default;

 private:
  std::string text_;
};

inline std::ostream& operator<<(std::ostream& os, const PrefixKey& k) { return os << k.str(); }

// Transparent byte order over keys and plain texts, so lookups by a
// string_view (a prefix of a key) allocate nothing.
struct PrefixKeyLess {
  using is_transparent = void;
  static std::string_view v(const PrefixKey& k) noexcept { return k.view(); }
  static std::string_view v(std::string_view s) noexcept { return s; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return v(a) < v(b);
  }
};

namespace detail {
template <class T>
struct is_std_vector : std::false_type {};
template <class E, class A>
struct is_std_vector<std::vector<E, A>> : std::true_type {};
}  // namespace detail

// An ordered map from PrefixKey to T. No lock of its own: each user guards
// its index with its own lock.
template <class T>
class PrefixIndex {
 public:
  using Map = std::map<PrefixKey, T, PrefixKeyLess>;
  using value_type = typename Map::value_type;  // std::pair<const PrefixKey, T>
  using iterator = typename Map::iterator;
  using const_iterator = typename Map::const_iterator;

 private:
  // Keeps the probe key alive for the life of a range: a range made from a
  // temporary key owns it; one made from an lvalue key borrows it.
  class KeyHold {
   public:
    explicit KeyHold(const PrefixKey& k) : borrowed_(&k) {}
    explicit KeyHold(PrefixKey&& k) : owned_(std::move(k)) {}
    std::string_view view() const noexcept { return borrowed_ ? borrowed_->view() : owned_.view(); }

   private:
    const PrefixKey* borrowed_ = nullptr;
    PrefixKey owned_;
  };

 public:
  // Entries whose key covers a probe key, longest key first. The keys that
  // can cover U are U itself and U's prefixes that end right before a "/", so
  // the walk probes exactly those, from the longest: no allocation, and no
  // visit of unrelated keys that sort between them.
  template <bool Const>
  class CoveringRange {
    using MapRef = std::conditional_t<Const, const Map, Map>;
    using It = std::conditional_t<Const, const_iterator, iterator>;

   public:
    class iterator_t {
     public:
      using iterator_category = std::input_iterator_tag;
      using value_type = typename PrefixIndex::value_type;
      using difference_type = std::ptrdiff_t;
      using reference = std::conditional_t<Const, const value_type&, value_type&>;
      using pointer = std::conditional_t<Const, const value_type*, value_type*>;

      iterator_t() = default;
      reference operator*() const { return *cur_; }
      pointer operator->() const { return &*cur_; }
      iterator_t& operator++() {
        seek(next_);
        return *this;
      }
      void operator++(int) { ++*this; }
      friend bool operator==(const iterator_t& a, const iterator_t& b) noexcept { return a.pos_ == b.pos_; }

     private:
      friend class CoveringRange;
      iterator_t(MapRef* map, std::string_view key) : map_(map), key_(key) {
        seek(static_cast<std::ptrdiff_t>(key.size()));
      }
      // Tries the candidate of length `pos`, then shorter ones, until one is
      // in the map; pos_ -1 is the end.
      void seek(std::ptrdiff_t pos) {
        while (pos >= 0) {
          std::ptrdiff_t next = -1;
          if (pos > 0) {
            auto slash = key_.rfind('/', static_cast<std::size_t>(pos - 1));
            next = slash == std::string_view::npos ? -1 : static_cast<std::ptrdiff_t>(slash);
          }
          auto it = map_->find(key_.substr(0, static_cast<std::size_t>(pos)));
          if (it != map_->end()) {
            cur_ = it;
            pos_ = pos;
            next_ = next;
            return;
          }
          pos = next;
        }
        pos_ = -1;
      }
      MapRef* map_ = nullptr;
      std::string_view key_;
      It cur_{};
      std::ptrdiff_t pos_ = -1;
      std::ptrdiff_t next_ = -1;
    };

    iterator_t begin() const { return iterator_t(map_, key_.view()); }
    iterator_t end() const { return iterator_t(); }

   private:
    friend class PrefixIndex;
    CoveringRange(MapRef* map, KeyHold key) : map_(map), key_(std::move(key)) {}
    MapRef* map_;
    KeyHold key_;
  };

  // Entries at or under a prefix key P (P included), ascending key order:
  // from the first key not less than P while keys start with P's bytes,
  // skipping keys that continue P without a "/" ("s3://b/data-x" under
  // "s3://b/data").
  template <bool Const>
  class UnderRange {
    using MapRef = std::conditional_t<Const, const Map, Map>;
    using It = std::conditional_t<Const, const_iterator, iterator>;

   public:
    class iterator_t {
     public:
      using iterator_category = std::input_iterator_tag;
      using value_type = typename PrefixIndex::value_type;
      using difference_type = std::ptrdiff_t;
      using reference = std::conditional_t<Const, const value_type&, value_type&>;
      using pointer = std::conditional_t<Const, const value_type*, value_type*>;

      iterator_t() = default;
      reference operator*() const { return *cur_; }
      pointer operator->() const { return &*cur_; }
      iterator_t& operator++() {
        ++cur_;
        settle();
        return *this;
      }
      void operator++(int) { ++*this; }
      friend bool operator==(const iterator_t& a, const iterator_t& b) noexcept {
        return a.done_ == b.done_ && (a.done_ || a.cur_ == b.cur_);
      }

     private:
      friend class UnderRange;
      iterator_t(MapRef* map, std::string_view key)
          : map_(map), key_(key), cur_(map->lower_bound(key)), done_(false) {
        settle();
      }
      void settle() {
        for (; cur_ != map_->end(); ++cur_) {
          std::string_view k = cur_->first.view();
          if (!k.starts_with(key_)) break;
          if (k.size() == key_.size() || k[key_.size()] == '/') return;
        }
        done_ = true;
      }
      MapRef* map_ = nullptr;
      std::string_view key_;
      It cur_{};
      bool done_ = true;
    };

    iterator_t begin() const { return iterator_t(map_, key_.view()); }
    iterator_t end() const { return iterator_t(); }

   private:
    friend class PrefixIndex;
    UnderRange(MapRef* map, KeyHold key) : map_(map), key_(std::move(key)) {}
    MapRef* map_;
    KeyHold key_;
  };

  // --- the ordered map's own operations ---

  // Inserts or replaces; answers the value it replaced, if any.
  std::optional<T> insert(PrefixKey key, T value) {
    auto [it, fresh] = map_.try_emplace(std::move(key), std::move(value));
    if (fresh) return std::nullopt;
    std::optional<T> old(std::move(it->second));
    it->second = std::move(value);
    return old;
  }
  // The value of an absent key is built from `args` (default when none);
  // a present key's value is returned unchanged.
  template <class... Args>
  T& entry(PrefixKey key, Args&&... args) {
    return map_.try_emplace(std::move(key), std::forward<Args>(args)...).first->second;
  }
  const T* get(const PrefixKey& key) const {
    auto it = map_.find(key.view());
    return it == map_.end() ? nullptr : &it->second;
  }
  T* get(const PrefixKey& key) {
    auto it = map_.find(key.view());
    return it == map_.end() ? nullptr : &it->second;
  }
  bool contains(const PrefixKey& key) const { return map_.find(key.view()) != map_.end(); }
  // Removes a key; answers its value, if it was present.
  std::optional<T> remove(const PrefixKey& key) {
    auto it = map_.find(key.view());
    if (it == map_.end()) return std::nullopt;
    std::optional<T> old(std::move(it->second));
    map_.erase(it);
    return old;
  }
  std::size_t size() const noexcept { return map_.size(); }
  bool empty() const noexcept { return map_.empty(); }
  void clear() noexcept { map_.clear(); }
  iterator begin() { return map_.begin(); }
  iterator end() { return map_.end(); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  const Map& map() const noexcept { return map_; }
  friend bool operator==(const PrefixIndex&, const PrefixIndex&) = default;

  // --- prefix queries ---

  // Every entry whose key covers `u`, longest key first. The range borrows an
  // lvalue key and owns a temporary one.
  CoveringRange<true> all_covering_entries(const PrefixKey& u) const { return {&map_, KeyHold(u)}; }
  CoveringRange<true> all_covering_entries(PrefixKey&& u) const { return {&map_, KeyHold(std::move(u))}; }
  CoveringRange<false> all_covering_entries(const PrefixKey& u) { return {&map_, KeyHold(u)}; }
  CoveringRange<false> all_covering_entries(PrefixKey&& u) { return {&map_, KeyHold(std::move(u))}; }

  // The longest covering entry, or nullptr.
  const value_type* longest_covering(const PrefixKey& u) const {
    auto r = all_covering_entries(u);
    auto it = r.begin();
    return it == r.end() ? nullptr : &*it;
  }

  // The values of all_covering_entries(u), longest key first (copies). When
  // T is a std::vector, the vectors are concatenated into one flat list.
  auto all_covering(const PrefixKey& u) const {
    if constexpr (detail::is_std_vector<T>::value) {
      std::vector<typename T::value_type> out;
      for (const auto& e : all_covering_entries(u)) out.insert(out.end(), e.second.begin(), e.second.end());
      return out;
    } else {
      std::vector<T> out;
      for (const auto& e : all_covering_entries(u)) out.push_back(e.second);
      return out;
    }
  }

  // Every entry at or under `p`, ascending key order.
  UnderRange<true> range_under_entries(const PrefixKey& p) const { return {&map_, KeyHold(p)}; }
  UnderRange<true> range_under_entries(PrefixKey&& p) const { return {&map_, KeyHold(std::move(p))}; }
  UnderRange<false> range_under_entries(const PrefixKey& p) { return {&map_, KeyHold(p)}; }
  UnderRange<false> range_under_entries(PrefixKey&& p) { return {&map_, KeyHold(std::move(p))}; }

  // Removes every entry for which pred(key, value) answers false.
  template <class Pred>
  void retain(Pred&& pred) {
    for (auto it = map_.begin(); it != map_.end();) {
      if (std::invoke(pred, std::as_const(it->first), it->second))
        ++it;
      else
        it = map_.erase(it);
    }
  }

 private:
  Map map_;
};

}  // namespace zelk_url

template <>
struct std::hash<zelk_url::PrefixKey> {
  std::size_t operator()(const zelk_url::PrefixKey& k) const noexcept { return std::hash<std::string_view>{}(k.view()); }
};

template <>
struct fmt::formatter<zelk_url::PrefixKey> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const zelk_url::PrefixKey& k, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(k.view(), ctx);
  }
};
