// AWS Signature Version 4: signing a request in its headers, and presigning
// a URL in its query string. Used by the S3 client and by any AWS service
// request the credential chain makes (STS, for instance).
//
// The URL handed in is the URL as it will be sent: its path already
// percent-encoded the way the service expects (S3 encodes each key segment
// once; the path is not encoded again here), its query in any encoding (it is
// decoded and re-encoded canonically). The host that is signed is the URL's
// authority as curl sends it: host, and ":port" unless the port is the
// scheme's default.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "zelk_common/result.hpp"
#include "zelk_storage/http_client.hpp"
#include "zelk_storage/object_store/aws_credentials.hpp"
#include "zelk_storage/object_store/error.hpp"
#include "zelk_storage/object_store/store.hpp"

namespace zelk_storage::object_store::aws {

// The payload hash that leaves the body out of the signature.
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
// SHA-256 of the empty body, in lower-case hex.
inline constexpr std::string_view kEmptyPayloadSha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Lower-case hex SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

// Percent-encoding as SigV4 canonicalises it: the unreserved characters
// (letters, digits, "-", ".", "_", "~") stay, every other byte becomes "%XX"
// in upper-case hex; "/" stays too when `keep_slash`.
std::string uri_encode(std::string_view text, bool keep_slash);

// Undoes "%XX" escapes (a "%" not followed by two hex digits stays as is);
// with `plus_is_space` a "+" reads as a blank, as in form encoding.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

// "YYYYMMDDTHHMMSSZ" in UTC.
std::string amz_date(Time at);

// Where a signature is valid: the region and the service ("s3", "sts").
struct SigningScope {
  std::string_view region;
  std::string_view service;
};

// Signs `request` in place: adds "x-amz-date", "x-amz-content-sha256"
// (`payload_sha256`: the body's hash, kUnsignedPayload or, for no body,
// kEmptyPayloadSha256), "x-amz-security-token" for session credentials, and
// "Authorization". Every header already on the request is signed with them,
// and the host. Fails (invalid-path error) for a URL that is not absolute
// http or https.
zelk::Result<void, Error> sign_request(http::Request& request, const AwsCredential& credential,
                                       SigningScope scope, std::string_view payload_sha256,
                                       Time now);

// The URL with the query parameters that let anyone perform `method` on it
// for `expires_in` after `now` without credentials: the algorithm, the
// credential scope, the date, the expiry, the signed headers (the host only),
// the session token when there is one, and the signature. The payload is not
// signed. `expires_in` must be from 1 second to 7 days (the longest a SigV4
// presigned URL may live); outside that range the answer is a generic error
// of store `service_name`.
zelk::Result<std::string, Error> presign_url(http::Method method, std::string_view url,
                                             const AwsCredential& credential, SigningScope scope,
                                             std::chrono::seconds expires_in, Time now,
                                             std::string_view service_name = "S3");

}  // namespace zelk_storage::object_store::aws
