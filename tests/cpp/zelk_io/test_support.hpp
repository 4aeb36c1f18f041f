// Shared pieces of the provider tests: a provider that answers from memory
// and a way to drive an awaitable from the test thread.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "zelk_io/provider.hpp"
#include "zelk_storage/exec.hpp"

namespace zelk_io::test {

template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> op, std::promise<T>& out) {
  out.set_value(co_await std::move(op));
}

// Drives one awaitable on the worker pool and waits for its value.
template <class T>
T run(asio::awaitable<T> op) {
  std::promise<T> out;
  auto value = out.get_future();
  asio::co_spawn(zelk_storage::exec::worker_executor(), deliver(std::move(op), out),
                 asio::detached);
  return value.get();
}

// A provider that touches nothing: reads answer its tag, the rest fixed
// values or a refusal naming the tag, so a test can tell who served a call.
class StubProvider final : public ObjectProvider {
 public:
  explicit StubProvider(std::string tag = "stub") : tag_(std::move(tag)) {}
  const std::string& tag() const { return tag_; }

  Async<Bytes> read(const Url&) override { co_return Bytes(std::string(tag_)); }
  Async<std::string> write(const Url&, Bytes) override { co_return tag_; }
  Async<bool> exists(const Url&) override { co_return true; }
  Async<void> delete_(const Url&) override { co_return refuse("delete"); }
  Async<std::vector<DirEntry>> list_dir(const Url&) override { co_return refuse("list_dir"); }
  Async<std::uint64_t> file_size(const Url&) override { co_return refuse("file_size"); }
  Async<DirEntry> stat(const Url&) override { co_return refuse("stat"); }
  Async<bool> is_dir(const Url&) override { co_return refuse("is_dir"); }
  Async<void> make_dirs(const Url&, bool) override { co_return refuse("make_dirs"); }
  Async<void> copy(const Url&, const Url&) override { co_return refuse("copy"); }
  Async<void> touch(const Url&) override { co_return refuse("touch"); }
  Async<bool> is_writable(const Url&) override { co_return false; }
  Async<std::optional<std::string>> signed_url(const Url&, std::chrono::nanoseconds) override {
    co_return std::nullopt;
  }
  Async<std::string> change_token(const Url&) override { co_return refuse("change_token"); }
  Async<void> mark_changed(const Url&) override { co_return refuse("mark_changed"); }
  AnyProvider as_any() noexcept override { return AnyProvider(typeid(StubProvider), this); }

 private:
  zelk::Unexpected<StorageError> refuse(const char* method) const {
    return zelk::unexpected(StorageError(StorageError::AdapterNotImplemented{tag_, method}));
  }
  std::string tag_;
};

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelk-io-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace zelk_io::test
