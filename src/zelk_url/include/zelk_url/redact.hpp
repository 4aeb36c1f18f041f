// Texts that name URLs (error messages, log records) without what signs or
// authorises them: a signed URL is a credential for as long as it is valid,
// and an error text travels to logs, tracebacks and bug reports.
//
// The native module passes every exception text and log record through
// redact_credentials where it leaves for Python; a library may call it too
// where its text goes elsewhere. It takes a URL on its own or any text that
// holds URLs (the URL's text form keeps its query verbatim, so the
// parameters are found as written).
#pragma once

#include <string>
#include <string_view>

namespace zelk_url {

// What stands in place of a value that is left out.
inline constexpr std::string_view kRedacted = "<redacted>";

// Whether a query parameter of this name (ASCII case-insensitive, after
// percent-decoding) carries a signature or a credential: the signing
// parameters of S3 (Signature Version 4 and 2), Google Cloud Storage (V4 and
// V2) and Azure shared access signatures, a security token, and an OAuth
// access token given in the query.
bool is_credential_parameter(std::string_view name);

// `text` with the value of every query parameter that
// is_credential_parameter names (after a "?" or "&", up to the next "&",
// "#", white space, control character, quote, "<", ">", "\" or "`"), and the
// password of every user part ("scheme://user:password@host", and
// "user:password@bucket" as a word of its own, the empty user included),
// replaced by kRedacted. Everything else stays as written, "@" in a path
// segment ("s3://b/a:b@c") too. A value that is already empty stays empty;
// the result of a redaction comes back unchanged.
std::string redact_credentials(std::string_view text);

// False when redact_credentials would give `text` back as it is for certain
// (it holds no "@", "?" or "&"): a caller may then skip the copy.
bool may_carry_credentials(std::string_view text) noexcept;

}  // namespace zelk_url
