// The three storage layouts a source reads: "project", "single_dir" and
// "file".
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelk_indexing/source.hpp"
#include "zelk_url/prefix_index.hpp"
#include "zelk_url/url.hpp"

namespace zelk_indexing {

inline constexpr std::string_view kObjectFile = "object.zelk.json";
bool is_config_file_name(std::string_view name) noexcept;

// The place a source's root names, located as the I/O calls locate what they
// act on (zelk_storage::locate): a relative path is taken against the
// directory of this call, so the root names that one place for the source's
// life whatever the working directory becomes, and a local place is its
// absolute path, which every row below it then carries. A text that names
// no one place is refused as the I/O calls refuse it (InvalidPath): a query
// on a local or cloud location, a NUL byte in a local path, the empty path,
// a relative path whose working directory is gone.
zelk::Result<zelk_url::Url, zelk_storage::StorageError> root_place(std::string_view text);
// The place a notification, a lookup or a retry names, located the same
// way, so that any spelling of a root's place meets it. A text that names no
// one place stays as it is written: it reaches no source and no row.
zelk_url::Url place_of(std::string_view text);

class FsProjectSource final : public ObjectSource, public std::enable_shared_from_this<FsProjectSource> {
 public:
  FsProjectSource(zelk_url::Url root, std::vector<ObjectType> object_types, std::chrono::nanoseconds interval);
  const std::string& name() const override { return name_; }
  std::vector<ObjectType> object_types() const override { return types_; }
  RefreshStrategy refresh_strategy() const override;
  asio::awaitable<zelk::Result<void, ScanFailure>> scan(ScanCtx ctx, std::shared_ptr<const KnownMap> known) const override;
  bool owns_url(std::string_view url) const override;
  std::optional<std::string> root_url() const override { return root_text_; }
  std::optional<zelk_url::Url> root_location() const override { return root_; }
  std::optional<std::string> config_scope() const override;
  // Objects of a kind the source yields, at {root}/{project}/datasets/
  // {dataset}/tables/{table} when it yields tables or at {root}/{project}/
  // runs/{run} when it yields runs.
  bool may_deliver(std::string_view url, ObjectType kind) const override;

  const zelk_url::Url& root() const { return root_; }
  bool yields(ObjectType t) const;

 private:
  zelk_url::Url root_;
  std::string root_text_;
  std::string name_;
  zelk_url::PrefixKey root_key_;
  std::vector<ObjectType> types_;
  std::chrono::nanoseconds interval_;
};

class FsSingleDirSource final : public ObjectSource, public std::enable_shared_from_this<FsSingleDirSource> {
 public:
  FsSingleDirSource(zelk_url::Url root, ObjectType object_type, std::chrono::nanoseconds interval);
  const std::string& name() const override { return name_; }
  std::vector<ObjectType> object_types() const override { return {type_}; }
  RefreshStrategy refresh_strategy() const override { return RefreshStrategy::poll(interval_); }
  asio::awaitable<zelk::Result<void, ScanFailure>> scan(ScanCtx ctx, std::shared_ptr<const KnownMap> known) const override;
  bool owns_url(std::string_view url) const override;
  std::optional<std::string> root_url() const override { return root_text_; }
  std::optional<zelk_url::Url> root_location() const override { return root_; }
  std::optional<std::string> config_scope() const override;
  // Objects of its table or run kind at {root}/{name}.
  bool may_deliver(std::string_view url, ObjectType kind) const override;

  const zelk_url::Url& root() const { return root_; }
  ObjectType type() const { return type_; }

 private:
  zelk_url::Url root_;
  std::string root_text_;
  std::string name_;
  ObjectType type_;
  std::chrono::nanoseconds interval_;
};

class FsFileSource final : public ObjectSource, public std::enable_shared_from_this<FsFileSource> {
 public:
  FsFileSource(zelk_url::Url url, std::chrono::nanoseconds interval);
  const std::string& name() const override { return name_; }
  std::vector<ObjectType> object_types() const override { return {ObjectType::ConfigFile}; }
  RefreshStrategy refresh_strategy() const override { return RefreshStrategy::poll(interval_); }
  asio::awaitable<zelk::Result<void, ScanFailure>> scan(ScanCtx ctx, std::shared_ptr<const KnownMap> known) const override;
  bool owns_url(std::string_view url) const override { return url == file_text_; }
  std::optional<std::string> root_url() const override { return std::nullopt; }
  std::optional<std::string> config_scope() const override { return file_text_; }

  const zelk_url::Url& url() const { return url_; }
  const std::string& file_text() const { return file_text_; }

 private:
  zelk_url::Url url_;
  std::string file_text_;
  std::string name_;
  std::chrono::nanoseconds interval_;
};

}  // namespace zelk_indexing
