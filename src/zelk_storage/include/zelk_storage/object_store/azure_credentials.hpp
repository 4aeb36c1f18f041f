// Credentials of the Azure Blob client and how each one authorizes a request:
// SharedKey (an HMAC of the canonical request with the account key), a
// shared-access signature appended to the query, or an OAuth bearer token
// (client secret, workload identity's federated token, managed identity).
//
// Loading reads the environment only; tokens are fetched at request time and
// kept until shortly before they expire.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zelk_storage/http_client.hpp"
#include "zelk_storage/object_store/cloud_request.hpp"
#include "zelk_storage/object_store/store.hpp"

namespace zelk_storage::object_store::azure {

// The service version every request and signature speaks.
inline constexpr std::string_view kServiceVersion = "2021-12-02";

// The SharedKey string-to-sign of a request (its headers as they will be
// sent, `x-ms-*` included) for `account`.
std::string shared_key_string_to_sign(const http::Request& request, std::string_view account);

// Adds "Authorization: SharedKey {account}:{signature}". `key` is the
// decoded account key.
void sign_shared_key(http::Request& request, std::string_view account, std::string_view key);

// The query of a service SAS for one blob: sv, sr=b, sp, se and sig.
// `blob_name` is the decoded name.
std::string service_sas_query(std::string_view account, std::string_view key, std::string_view container,
                              std::string_view blob_name, std::string_view permissions, Time expiry);

// A user delegation key, as "Get User Delegation Key" answers it; `value`
// decoded.
struct UserDelegationKey {
  std::string signed_oid, signed_tid, signed_start, signed_expiry, signed_service, signed_version;
  std::string value;
  Time expiry{};
};

// The request body of "Get User Delegation Key" for a key valid from
// `start` to `expiry`.
std::string user_delegation_key_request(Time start, Time expiry);
// The key of a "Get User Delegation Key" answer; nullopt when the body lacks
// a field or the key is not base64.
std::optional<UserDelegationKey> parse_user_delegation_key(const Bytes& body);

// The query of a user-delegation SAS for one blob: the key's skoid, sktid,
// skt, ske, sks and skv, then sv, sr=b, sp, se and sig.
std::string user_delegation_sas_query(const UserDelegationKey& key, std::string_view account,
                                      std::string_view container, std::string_view blob_name,
                                      std::string_view permissions, Time expiry);

class Credential {
 public:
  virtual ~Credential() = default;
  // Makes the request authorized (headers or query); called right before it
  // is sent, after every other header is in place.
  virtual asio::awaitable<zelk::Result<void, Error>> authorize(http::Request& request) = 0;
  // A request whose Authorization header was `authorization` was refused as
  // not authenticating (401, or 403 "AuthenticationFailed"): a bearer
  // credential drops its token (cloud_request::TokenCache::refused).
  virtual void refused(std::string_view authorization) { (void)authorization; }
  // The decoded account key, when the credential is one (signed URLs).
  virtual const std::string* account_key() const { return nullptr; }
  // The SAS query, when the credential is one (a copy source needs it too).
  virtual const std::string* sas() const { return nullptr; }
  // True for an OAuth token credential: signed URLs are then user-delegation
  // SAS URLs, with a key the service hands out to the token's identity.
  virtual bool bearer() const { return false; }
  // Never a secret.
  virtual std::string_view kind() const = 0;
};

std::shared_ptr<Credential> shared_key(std::string account, std::string decoded_key);
std::shared_ptr<Credential> sas_token(std::string query);
// A bearer token from a token request, rebuilt for every fetch.
std::shared_ptr<Credential> bearer(std::string kind, std::function<zelk::Result<http::Request, Error>()> request);

// The bearer sources of the environment, in order: client secret
// (AZURE_CLIENT_ID, AZURE_CLIENT_SECRET, AZURE_TENANT_ID), workload identity
// (AZURE_FEDERATED_TOKEN_FILE with AZURE_CLIENT_ID and AZURE_TENANT_ID), then
// managed identity (IDENTITY_ENDPOINT with IDENTITY_HEADER, else the
// instance metadata service at IMDS_ENDPOINT). Token requests of the first
// two go to AZURE_AUTHORITY_HOST (default https://login.microsoftonline.com).
// AZURE_AUTHORITY_HOST and IDENTITY_ENDPOINT must be https unless they are on
// a loopback host.
zelk::Result<std::shared_ptr<Credential>, Error> bearer_from_env();

}  // namespace zelk_storage::object_store::azure
