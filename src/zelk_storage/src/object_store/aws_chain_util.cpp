// Helpers shared by the credential chain's sources.
#include <openssl/evp.h>

#include <cstdlib>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zelk_storage/object_store/aws_chain.hpp"
#include "object_store/aws_chain_internal.hpp"
#include "zelk_storage/object_store/cloud_http.hpp"
#include "zelk_storage/object_store/cloud_request.hpp"
#include "zelk_common/untrusted_file.hpp"
#include "zelk_storage/service_call.hpp"

#include <cctype>
#include <cerrno>

namespace zelk_storage::object_store::aws {

// An unset variable and a variable set to the empty string both read as absent.
ChainSettings ChainSettings::system() {
  ChainSettings s;
  s.env = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
  };
  s.now = [] { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); };
  return s;
}

Error chain_error(std::string message) { return Error(ErrorKind::Other, std::move(message)); }

// Accepts "YYYY-MM-DD" then 'T', 't' or a space, then "hh:mm:ss", an optional fraction, and a
// required 'Z'/'z' or "±hh:mm". Anything after that is rejected.
std::optional<Time> parse_timestamp(std::string_view t) {
  auto digits = [&](std::size_t at, std::size_t n, int& out) {
    if (at + n > t.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s;
  if (!digits(0, 4, y) || t.size() < 19 || t[4] != '-' || !digits(5, 2, mo) || t[7] != '-' ||
      !digits(8, 2, d) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digits(11, 2, h) ||
      t[13] != ':' || !digits(14, 2, mi) || t[16] != ':' || !digits(17, 2, s)) {
    return std::nullopt;
  }
  // A seconds value of 60 is let through for a leap second. Days past the month's end are caught
  // later by ymd.ok().
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    int n = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      if (n < 9) {
        nanos = nanos * 10 + (t[i] - '0');
        ++n;
      }
      ++i;
    }
    // A dot with no digits fails. Digits past the ninth are consumed but dropped, and shorter
    // fractions are scaled up: ".5" becomes 500000000 ns.
    if (n == 0) return std::nullopt;
    while (n++ < 9) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    int oh, om;
    const int sign = t[i] == '-' ? -1 : 1;
    if (!digits(i + 1, 2, oh) || i + 3 >= t.size() || t[i + 3] != ':' || !digits(i + 4, 2, om)) {
      return std::nullopt;
    }
    // The offset is subtracted below, so "+01:30" (5400 s) turns local time into UTC.
    offset = sign * (oh * 3600 + om * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Any text left after the zone, such as a second zone, makes the whole time invalid.
  if (i != t.size()) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return saturating_time(sys_seconds(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(s) - seconds(offset),
                         nanoseconds(nanos));
}

std::optional<std::vector<std::string>> split_command(std::string_view c) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < c.size(); ++i) {
    char ch = c[i];
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (ch == '\\') {
      if (++i >= c.size()) return std::nullopt;
      word += c[i];
    } else if (ch == '\'') {
      auto end = c.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(c.substr(i + 1, end - i - 1));
      i = end;
    } else if (ch == '"') {
      for (++i;; ++i) {
        if (i >= c.size()) return std::nullopt;
        if (c[i] == '"') break;
        // Any other backslash inside double quotes stays in the word, so "\n" keeps both
        // characters.
        if (c[i] == '\\' && i + 1 < c.size() && (c[i + 1] == '"' || c[i + 1] == '\\')) ++i;
        word += c[i];
      }
    } else {
      word += ch;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

namespace {

// A missing key, a value that is not a string and an empty string all count as absent.
std::optional<std::string> json_text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  auto s = it->get<std::string>();
  if (s.empty()) return std::nullopt;
  return s;
}

// Parse errors name the missing field, never the text (it holds secrets).
zelk::Result<ChainCredentials, std::string> credentials_from(const nlohmann::json& j, const char* token_key) {
  auto id = json_text(j, "AccessKeyId");
  auto secret = json_text(j, "SecretAccessKey");
  if (!id) return zelk::unexpected(std::string("no AccessKeyId"));
  if (!secret) return zelk::unexpected(std::string("no SecretAccessKey"));
  // The session token is optional, and its key depends on the caller: "SessionToken" for process
  // output, "Token" for metadata answers.
  ChainCredentials c{AwsCredential{std::move(*id), std::move(*secret), json_text(j, token_key)}, std::nullopt};
  // Without an Expiration the credentials have no expiry. An Expiration that is present but
  // unparsable fails the whole parse.
  if (auto exp = json_text(j, "Expiration")) {
    c.expiry = parse_timestamp(*exp);
    if (!c.expiry) return zelk::unexpected(std::string("an Expiration that is not an ISO 8601 time"));
  }
  return c;
}

// Parsing without exceptions: bad JSON comes back as a discarded value instead of throwing.
std::optional<nlohmann::json> parse_object(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

}  // namespace

zelk::Result<ChainCredentials, std::string> parse_process_output(std::string_view output) {
  auto j = parse_object(output);
  if (!j) return zelk::unexpected(std::string("output is not a JSON object"));
  auto v = j->find("Version");
  // Only the integer 1 passes. A float such as 1.0 fails is_number_integer.
  if (v == j->end() || !v->is_number_integer() || v->get<std::int64_t>() != 1) {
    return zelk::unexpected(std::string("output has no \"Version\": 1"));
  }
  return credentials_from(*j, "SessionToken");
}

zelk::Result<ChainCredentials, std::string> parse_metadata_credentials(std::string_view body) {
  auto j = parse_object(body);
  if (!j) return zelk::unexpected(std::string("answer is not a JSON object"));
  // An absent Code is accepted, just as "Success" is.
  if (auto code = json_text(*j, "Code"); code && *code != "Success") {
    return zelk::unexpected(fmt::format("answer has Code {}", *code));
  }
  return credentials_from(*j, "Token");
}

// A 20-byte SHA-1 digest becomes 40 lower-case hex characters.
std::string sha1_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Each non-empty secret is replaced by "***" in turn. The search resumes just past the inserted
// marker, so the replacement itself is never searched again.
std::string redact(std::string text, const std::vector<std::string_view>& secrets) {
  for (auto s : secrets) {
    if (s.empty()) continue;
    for (auto at = text.find(s); at != std::string::npos; at = text.find(s, at + 3)) {
      text.replace(at, s.size(), "***");
    }
  }
  return text;
}

asio::awaitable<zelk::Result<http::Response, http::Error>> chain_send(http::Request request,
                                                                     std::chrono::milliseconds timeout) {
  // A token endpoint's limits, with the source's own time-out as the
  // deadline of its one attempt.
  service_call::apply(request, service_call::Limits{timeout, timeout, service_call::kDocumentCap, 1});
  co_return co_await cloud::send_pinned(std::move(request));
}

zelk::Result<void, std::string> checked_service_endpoint(std::string_view url, std::string_view setting) {
  auto checked = cloud_request::checked_token_endpoint(url, "credential chain", setting);
  // Keeps only the message of the first cause of the refusal.
  if (!checked) return zelk::unexpected(checked.error().causes().front().message);
  return {};
}

namespace {

// A source that only reports why it cannot be used.
class FailingSource final : public CredentialSource {
 public:
  // A source that always fails with why_ when loaded, while describe reports what_.
  FailingSource(std::string what, std::string why) : what_(std::move(what)), why_(std::move(why)) {}
  std::string describe() const override { return what_; }
  Async<ChainCredentials> load() override { co_return zelk::unexpected(chain_error(why_)); }

 private:
  std::string what_;
  std::string why_;
};

}  // namespace

std::shared_ptr<CredentialSource> failing_source(std::string what, std::string why) {
  return std::make_shared<FailingSource>(std::move(what), std::move(why));
}

// Between 1 and 64 characters, each a lower-case letter, a digit or '-'. "us-east-1" passes;
// "US-East-1" fails.
bool valid_region_name(std::string_view region) {
  if (region.empty() || region.size() > 64) return false;
  for (unsigned char c : region) {
    if (!std::islower(c) && !std::isdigit(c) && c != '-') return false;
  }
  return true;
}

namespace {
// Token and cache files are small; a larger one is not what it claims to be.
constexpr std::size_t kMaxSmallFile = 1 << 20;
}  // namespace

zelk::Result<std::string, std::string> read_small_file_now(const std::string& path, bool* missing) {
  auto text = zelk::read_untrusted_file(path, kMaxSmallFile);
  if (missing != nullptr) {
    *missing = !text && text.error().kind == zelk::UntrustedReadError::Kind::Os &&
               (text.error().err == ENOENT || text.error().err == ENOTDIR);
  }
  if (!text) return zelk::unexpected(fmt::format("cannot read {}: {}", path, zelk::describe(text.error(), kMaxSmallFile)));
  return std::move(text).value();
}

namespace {
// Adapts read_small_file_now to run_blocking, with no missing flag.
zelk::Result<std::string, std::string> read_file_job(std::string& path) { return read_small_file_now(path); }
}  // namespace

asio::awaitable<zelk::Result<std::string, std::string>> read_small_file(std::string path) {
  auto r = co_await exec::run_blocking(read_file_job, std::move(path));
  // Reached when the blocking task itself failed, not the read, so the message cannot name the
  // path.
  if (!r) co_return zelk::unexpected(std::string("cannot read the file: background task failed"));
  co_return std::move(*r);
}

std::string trim_copy(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The millisecond count of settings.now(), so names made in different milliseconds differ, e.g.
// "zelk-native-" followed by the count.
std::string default_session_name(const ChainSettings& settings) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(settings.now().time_since_epoch()).count();
  return fmt::format("zelk-native-{}", ms);
}

}  // namespace zelk_storage::object_store::aws
