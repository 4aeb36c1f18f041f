#include "zelk_url/redact.hpp"

#include <gtest/gtest.h>

#include "zelk_url/url.hpp"

namespace zelk_url {
namespace {

TEST(RedactCredentials, SignaturesAndCredentialsOfEveryDialectAreLeftOut) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      // S3 Signature Version 4: the signature, the key id and a session token.
      {"https://b.s3.amazonaws.com/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAEXAMPLE%2F20240101%2Fus-"
       "east-1%2Fs3%2Faws4_request&X-Amz-Date=20240101T000000Z&X-Amz-Expires=3600&X-Amz-SignedHeaders=host&X-Amz-"
       "Security-Token=FQoGZXIvYXdzEXAMPLE&X-Amz-Signature=0123abcd",
       "https://b.s3.amazonaws.com/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=<redacted>&X-Amz-Date="
       "20240101T000000Z&X-Amz-Expires=3600&X-Amz-SignedHeaders=host&X-Amz-Security-Token=<redacted>&X-Amz-"
       "Signature=<redacted>"},
      // S3 Signature Version 2 and GCS V2.
      {"http://h/k?AWSAccessKeyId=AKIA&Expires=1700000000&Signature=abc%2Bdef%3D",
       "http://h/k?AWSAccessKeyId=<redacted>&Expires=1700000000&Signature=<redacted>"},
      {"https://storage.googleapis.com/b/o?GoogleAccessId=sa%40p.iam.gserviceaccount.com&Expires=1&Signature=s",
       "https://storage.googleapis.com/b/o?GoogleAccessId=<redacted>&Expires=1&Signature=<redacted>"},
      // GCS V4.
      {"https://storage.googleapis.com/b/o?X-Goog-Algorithm=GOOG4-RSA-SHA256&X-Goog-Credential=sa%2F20240101&X-Goog-"
       "Signature=beef",
       "https://storage.googleapis.com/b/o?X-Goog-Algorithm=GOOG4-RSA-SHA256&X-Goog-Credential=<redacted>&X-Goog-"
       "Signature=<redacted>"},
      // Azure SAS: only the signature is secret; the permissions and times stay.
      {"https://a.blob.core.windows.net/c/b?sv=2022-11-02&sp=r&se=2024-01-01T00%3A00%3A00Z&sig=abc%2F%3D",
       "https://a.blob.core.windows.net/c/b?sv=2022-11-02&sp=r&se=2024-01-01T00%3A00%3A00Z&sig=<redacted>"},
      {"http://h/x?access_token=ya29.abc&alt=media", "http://h/x?access_token=<redacted>&alt=media"},
      // Names in any case, and percent-encoded.
      {"http://h/x?x-amz-signature=1&SIG=2&X%2DAmz%2DSignature=3&%73ig=4",
       "http://h/x?x-amz-signature=<redacted>&SIG=<redacted>&X%2DAmz%2DSignature=<redacted>&%73ig=<redacted>"},
      // A password in the user information; the user name stays.
      {"http://user:secret@h:8080/x?a=1", "http://user:<redacted>@h:8080/x?a=1"},
      {"http://user@h/x", "http://user@h/x"},
      // In a message: each URL of it, the text around it untouched, the
      // value ending where the quoted URL does.
      {"HTTP 403 Forbidden for http://h/k?sig=abc and \"s3://b/k?X-Amz-Signature=f00\" then ?Signature=x&y",
       "HTTP 403 Forbidden for http://h/k?sig=<redacted> and \"s3://b/k?X-Amz-Signature=<redacted>\" then "
       "?Signature=<redacted>&y"},
      {"http://h/x?sig=abc#frag", "http://h/x?sig=<redacted>#frag"},
      // Nothing to leave out: the text as it is.
      {"http://h/x?sig=&signature2=a&mysig=b&sig", "http://h/x?sig=&signature2=a&mysig=b&sig"},
      {"no URL here", "no URL here"},
      {"", ""},
      // A password holding what looks like a parameter leaves one marker.
      {"http://u:p&sig=x@h/", "http://u:<redacted>@h/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(redact_credentials(c.text), c.expected);
  }
}

// A user part is a credential wherever a text quotes it: in a URL, and as a
// word of its own, as a store's message quotes a bucket segment.
TEST(RedactCredentials, PasswordsOfEveryUserPartAreLeftOut) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"s3://KEY:SECRET@bucket/k", "s3://KEY:<redacted>@bucket/k"},
      {"gs://:SECRET@b/k", "gs://:<redacted>@b/k"},
      {"abfss://acct:SE%2FCR%3AET@c/x", "abfss://acct:<redacted>@c/x"},
      {"memx://u:SECRET@host/x?sig=SIG&a=1", "memx://u:<redacted>@host/x?sig=<redacted>&a=1"},
      {"http://u:p@ss@h/x", "http://u:<redacted>@h/x"},
      {"http://u:SECRET@[::1]:80/x", "http://u:<redacted>@[::1]:80/x"},
      {"//u:SECRET@server/share", "//u:<redacted>@server/share"},
      // Quoted without its scheme, by a store's own message or a log field.
      {"s3 read_binary failed: Generic S3 error: invalid bucket name \"KEY:SECRET@bucket\"",
       "s3 read_binary failed: Generic S3 error: invalid bucket name \"KEY:<redacted>@bucket\""},
      {"invalid container name \":SECRET@c\"", "invalid container name \":<redacted>@c\""},
      {"resolving credentials for s3 bucket user:SECRET@bucket via the AWS SDK default chain",
       "resolving credentials for s3 bucket user:<redacted>@bucket via the AWS SDK default chain"},
      {"failed bucket=user:SECRET@b error=x", "failed bucket=user:<redacted>@b error=x"},
      {"('u:SECRET@b', 2)", "('u:<redacted>@b', 2)"},
      {"a:SECRET@", "a:<redacted>@"},
      // No password, or an "@" that names no user: as written.
      {"s3://user@bucket/k", "s3://user@bucket/k"},
      {"s3://:@bucket/k", "s3://:@bucket/k"},
      {"s3://b/a:b@c and /data/x:y@z.txt", "s3://b/a:b@c and /data/x:y@z.txt"},
      {"file:///x:y@z", "file:///x:y@z"},
      {"git@github.com:org/repo", "git@github.com:org/repo"},
      {"write to me@example.org", "write to me@example.org"},
      {"@", "@"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string once = redact_credentials(c.text);
    EXPECT_EQ(once, c.expected);
    EXPECT_EQ(redact_credentials(once), once);
  }
}

// The text form of a parsed URL keeps its query as written, so what the
// redaction leaves is that form with the values replaced.
TEST(RedactCredentials, KeepsTheUrlsTextForm) {
  const Url url = Url::parse("HTTP://Host:80/a/../b/?X-Amz-Signature=abc&keep=%20");
  EXPECT_EQ(redact_credentials(url.to_str()), "http://Host:80/b?X-Amz-Signature=<redacted>&keep=%20");
}

TEST(RedactCredentials, KnownParameterNames) {
  for (const char* name : {"X-Amz-Signature", "x-amz-credential", "X-Amz-Security-Token", "Signature",
                           "AWSAccessKeyId", "X-Goog-Signature", "X-Goog-Credential", "GoogleAccessId", "sig",
                           "access_token", "%53ig"}) {
    EXPECT_TRUE(is_credential_parameter(name)) << name;
  }
  for (const char* name : {"X-Amz-Expires", "X-Amz-Date", "sv", "se", "sp", "Expires", "key", "", "%", "%5",
                           "sig%", "signatures", "x-amz-signature-x"}) {
    EXPECT_FALSE(is_credential_parameter(name)) << name;
  }
}

}  // namespace
}  // namespace zelk_url
