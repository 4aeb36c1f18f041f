// A small scripted HTTP/1.1 server for tests, on 127.0.0.1 with an
// ephemeral port and its own thread.
//
// Each path gets a scripted reply (status, reason, headers, body, delay,
// redirect, a body that drips or never ends, a reply held back until the
// test says) or a handler that builds one from the request. Connections are
// kept alive unless a reply or the client says otherwise, and counted, so a
// test can show that a client reuses them. Every request is recorded.
// Unscripted paths answer 404 Not Found.
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace zelk_storage::testing {

struct TestReply {
  std::uint16_t status = 200;
  // Sent as is on the status line; empty gives "HTTP/1.1 {status} ".
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Waited before anything of the reply is sent.
  std::chrono::milliseconds delay{0};
  // Close the connection after this reply.
  bool close = false;
  // Announced in place of the body's size; the rest never comes and the
  // connection stays open until the client leaves (or, with `close`, is
  // closed at once).
  std::optional<std::size_t> claimed_length;
  // No reply at all: the connection is closed once the request has arrived,
  // as when an answer is lost after the server acted.
  bool dropped = false;
  // The body's first `split` bytes, then `before_rest()` (on the server's
  // thread, which it blocks), then the rest.
  std::optional<std::size_t> split;
  std::function<void()> before_rest;
  // Sent in place of the whole reply (head and body), byte for byte.
  std::optional<std::string> raw;
  // Sent `extra_after` behind the reply on the same connection, unasked.
  std::string extra;
  std::chrono::milliseconds extra_after{0};
  // A body that drips: after the head (announcing `claimed_length` bytes),
  // `bytes` of it go out once every `every`; after `for_at_most`, or once
  // the announced length has gone, the connection is closed.
  struct Drip {
    std::size_t bytes;
    std::chrono::milliseconds every;
    std::chrono::milliseconds for_at_most;
  };
  std::optional<Drip> drip;
  // A chunked body that never ends: 64 KiB chunks as fast as the client
  // takes them until this many bytes have gone, then the connection is
  // closed without the last chunk.
  std::optional<std::size_t> endless;
  // Nothing of the reply goes out before this answers true (asked every 20
  // ms on the server's thread, which serves other connections meanwhile).
  std::function<bool()> hold_until;

  // 200 OK with a body.
  static TestReply ok(std::string body) { return with_status(200, "OK", std::move(body)); }
  static TestReply with_status(std::uint16_t status, std::string reason, std::string body = {}) {
    TestReply r;
    r.status = status;
    r.reason = std::move(reason);
    r.body = std::move(body);
    return r;
  }
  static TestReply redirect(std::uint16_t status, std::string location) {
    TestReply r = with_status(status, status == 301   ? "Moved Permanently"
                                      : status == 302 ? "Found"
                                                      : "Redirect");
    r.headers.emplace_back("Location", std::move(location));
    return r;
  }
  TestReply header(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
  }
  TestReply after(std::chrono::milliseconds wait) && {
    delay = wait;
    return std::move(*this);
  }
  TestReply claiming_length(std::size_t n) && {
    claimed_length = n;
    return std::move(*this);
  }
  static TestReply lost() {
    TestReply r;
    r.dropped = true;
    return r;
  }
  TestReply in_two_parts(std::size_t first, std::function<void()> between) && {
    split = first;
    before_rest = std::move(between);
    return std::move(*this);
  }
  static TestReply verbatim(std::string bytes) {
    TestReply r;
    r.raw = std::move(bytes);
    return r;
  }
  TestReply followed_by(std::string bytes, std::chrono::milliseconds wait = {}) && {
    extra = std::move(bytes);
    extra_after = wait;
    return std::move(*this);
  }
  TestReply then_close() && {
    close = true;
    return std::move(*this);
  }
  static TestReply dripping(std::size_t announced, std::size_t bytes, std::chrono::milliseconds every,
                            std::chrono::milliseconds for_at_most) {
    TestReply r;
    r.claimed_length = announced;
    r.drip = Drip{bytes, every, for_at_most};
    return r;
  }
  static TestReply endless_chunked(std::size_t up_to) {
    TestReply r;
    r.endless = up_to;
    return r;
  }
  TestReply held_until(std::function<bool()> ready) && {
    hold_until = std::move(ready);
    return std::move(*this);
  }
};

struct ReceivedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          }))
        return v;
    }
    return std::nullopt;
  }
};

class HttpTestServer {
 public:
  using Handler = std::function<TestReply(const ReceivedRequest&)>;

  // `address`: "127.0.0.1", or "::1" for a server only IPv6 reaches.
  explicit HttpTestServer(const char* address = "127.0.0.1")
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address(address), 0)),
        host_(std::string_view(address).find(':') != std::string_view::npos ? "[" + std::string(address) + "]"
                                                                            : std::string(address)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  ~HttpTestServer() {
    io_.stop();
    thread_.join();
  }

  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://" + host_ + ":" + std::to_string(port_); }
  std::string url(std::string_view target) const { return base_url() + std::string(target); }

  // A reply for a path (matched without the query) or for an exact target
  // (with its query), which wins.
  void on(std::string path, TestReply reply) {
    on(std::move(path), [reply = std::move(reply)](const ReceivedRequest&) { return reply; });
  }
  void on(std::string path, Handler handler) {
    std::lock_guard lock(mu_);
    routes_[std::move(path)] = std::move(handler);
  }

  std::size_t connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }
  // Reply bytes the clients' sockets took, over all connections.
  std::size_t bytes_sent() const {
    std::lock_guard lock(mu_);
    return bytes_sent_;
  }
  std::size_t request_count() const {
    std::lock_guard lock(mu_);
    return received_.size();
  }
  std::vector<ReceivedRequest> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Blocks until at least `n` requests have arrived (their replies may still
  // be pending).
  void wait_for_requests(std::size_t n) const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return received_.size() >= n; });
  }
  // The same for at most `within`; false when fewer came.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds within) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return received_.size() >= n; });
  }

 private:
  using tcp = asio::ip::tcp;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      std::error_code ec;
      tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      {
        std::lock_guard lock(mu_);
        ++connections_;
      }
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  static std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  static std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    std::string buffer;
    for (;;) {
      std::error_code ec;
      std::size_t head_len = co_await asio::async_read_until(
          socket, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      ReceivedRequest req;
      std::string_view head(buffer.data(), head_len);
      auto line_end = head.find("\r\n");
      std::string_view request_line = head.substr(0, line_end);
      auto sp1 = request_line.find(' ');
      auto sp2 = request_line.rfind(' ');
      if (sp1 == std::string_view::npos || sp2 <= sp1) co_return;
      req.method = std::string(request_line.substr(0, sp1));
      req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
      req.path = req.target.substr(0, req.target.find('?'));
      std::size_t pos = line_end + 2;
      while (pos < head.size()) {
        auto end = head.find("\r\n", pos);
        std::string_view line = head.substr(pos, end - pos);
        pos = end + 2;
        if (line.empty()) break;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        req.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                 std::string(trim(line.substr(colon + 1))));
      }
      buffer.erase(0, head_len);
      std::size_t content_length = 0;
      if (auto cl = req.header("content-length")) content_length = std::stoul(*cl);
      if (buffer.size() < content_length) {
        co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                  asio::transfer_exactly(content_length - buffer.size()),
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
      req.body = buffer.substr(0, content_length);
      buffer.erase(0, content_length);

      Handler handler;
      {
        std::lock_guard lock(mu_);
        received_.push_back(req);
        auto it = routes_.find(req.target);
        if (it == routes_.end()) it = routes_.find(req.path);
        if (it != routes_.end()) handler = it->second;
      }
      cv_.notify_all();
      TestReply reply;
      if (handler) {
        reply = handler(req);
      } else {
        reply.status = 404;
        reply.reason = "Not Found";
      }

      if (reply.delay.count() > 0) {
        asio::steady_timer timer(io_, reply.delay);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      while (reply.hold_until && !reply.hold_until()) {
        asio::steady_timer timer(io_, std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
      if (reply.drip || reply.endless) {
        co_await stream_body(socket, reply);
        co_return;
      }

      if (reply.dropped) co_return;
      if (reply.raw) {
        const std::size_t n = co_await asio::async_write(socket, asio::buffer(*reply.raw),
                                                         asio::redirect_error(asio::use_awaitable, ec));
        add_sent(n);
        if (ec) co_return;
        continue;
      }
      const bool no_body = reply.status == 204 || reply.status == 304 || reply.status < 200;
      const bool close = reply.close || lower(req.header("connection").value_or("")) == "close";
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
      for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
      if (!no_body) {
        out += "Content-Length: " +
               std::to_string(reply.claimed_length.value_or(reply.body.size())) + "\r\n";
      }
      if (close) out += "Connection: close\r\n";
      out += "\r\n";
      if (!no_body && req.method != "HEAD") out += reply.body;
      if (reply.split && *reply.split < reply.body.size() && !no_body && req.method != "HEAD") {
        const std::size_t first = out.size() - reply.body.size() + *reply.split;
        co_await asio::async_write(socket, asio::buffer(out.data(), first),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        reply.before_rest();
        out.erase(0, first);
      }
      add_sent(co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec)));
      if (!ec && !reply.extra.empty()) {
        if (reply.extra_after.count() > 0) {
          asio::steady_timer timer(io_, reply.extra_after);
          co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        co_await asio::async_write(socket, asio::buffer(reply.extra), asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!ec && reply.claimed_length && !close) {
        char sink[512];
        while (!ec) {
          co_await socket.async_read_some(asio::buffer(sink),
                                          asio::redirect_error(asio::use_awaitable, ec));
        }
      }
      if (ec || close) co_return;
    }
  }

  // A dripping or endless body after its head; the connection ends with it.
  asio::awaitable<void> stream_body(tcp::socket& socket, const TestReply& reply) {
    std::error_code ec;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    head += reply.endless ? std::string("Transfer-Encoding: chunked\r\n")
                          : "Content-Length: " + std::to_string(reply.claimed_length.value_or(0)) + "\r\n";
    head += "\r\n";
    add_sent(co_await asio::async_write(socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec)));
    if (reply.endless) {
      const std::string chunk = "10000\r\n" + std::string(0x10000, '{') + "\r\n";
      for (std::size_t sent = 0; !ec && sent < *reply.endless; sent += 0x10000) {
        add_sent(co_await asio::async_write(socket, asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec)));
      }
      co_return;
    }
    const auto until = std::chrono::steady_clock::now() + reply.drip->for_at_most;
    const std::string step(reply.drip->bytes, 'x');
    for (std::size_t sent = 0; !ec && sent < reply.claimed_length.value_or(0) && std::chrono::steady_clock::now() < until;
         sent += step.size()) {
      asio::steady_timer timer(io_, reply.drip->every);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      add_sent(co_await asio::async_write(socket, asio::buffer(step), asio::redirect_error(asio::use_awaitable, ec)));
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Handler, std::less<>> routes_;
  std::size_t connections_ = 0;
  std::size_t bytes_sent_ = 0;

  void add_sent(std::size_t n) {
    std::lock_guard lock(mu_);
    bytes_sent_ += n;
  }
  std::vector<ReceivedRequest> received_;
};

}  // namespace zelk_storage::testing
