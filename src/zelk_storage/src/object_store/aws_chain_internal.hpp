// Small helpers of the credential chain's sources, private to them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "zelk_common/result.hpp"
#include "zelk_storage/object_store/aws_chain.hpp"

namespace zelk_storage::object_store::aws {

// Reads a small file that the environment or a profile names (a token, a
// cache entry, a shared config file) on the blocking pool, through the
// bounded regular-file reader: a FIFO, a device, a directory or a file over
// 1 MiB is an error at once. The error text names the path and the reason.
asio::awaitable<zelk::Result<std::string, std::string>> read_small_file(std::string path);

// The same, blocking; for callers already on the blocking pool. `missing`,
// when given, tells whether the error is that no file is there.
zelk::Result<std::string, std::string> read_small_file_now(const std::string& path, bool* missing = nullptr);

std::string trim_copy(std::string_view s);
std::string ascii_lower(std::string_view s);

// A source that only reports why it cannot be used (a configuration error
// found when the chain was planned).
std::shared_ptr<CredentialSource> failing_source(std::string what, std::string why);

// The region STS requests are signed for and sent to: AWS_REGION, else
// AWS_DEFAULT_REGION, else the profile's, else us-east-1.
std::string chain_region(const ChainSettings& settings, const std::optional<std::string>& profile_region);

// An STS or SSO endpoint that a token or signed request may go to: https, or
// plain http only to a canonical loopback host, which chain_send pins (the
// rule of every token endpoint, cloud_request::checked_token_endpoint). The
// refusal names `setting` (the variable that gave the URL), never the URL's
// query.
zelk::Result<void, std::string> checked_service_endpoint(std::string_view url, std::string_view setting);

// Lower-case letters, digits and "-": safe to put into a host name.
bool valid_region_name(std::string_view region);

// A session name for an assumed role when the configuration gives none.
std::string default_session_name(const ChainSettings& settings);

}  // namespace zelk_storage::object_store::aws
