/*
 * Turns S3 XML response bodies into listing pages and error text. parse_list_page reads a
 * ListBucketResult into its objects, common prefixes and continuation token, percent-decoding keys
 * and prefixes when the response declares its encoding as "url". It fails the whole page on the
 * first object with a bad size or timestamp. error_detail pulls Code and Message out of an Error
 * body, and copy_failure relies on it to explain a copy answer that carries no CopyObjectResult.
 */
#include "zelk_storage/object_store/s3_xml.hpp"

#include <charconv>
#include <cstring>

#include <pugixml.hpp>

#include "zelk_storage/object_store/aws_sigv4.hpp"
#include "zelk_storage/object_store/cloud_http.hpp"

namespace zelk_storage::object_store::s3 {
namespace {

Error malformed(std::string_view what) {
  return Error::generic("S3", std::string("malformed listing response: ") + std::string(what));
}

}  // namespace

zelk::Result<ListPageXml, Error> parse_list_page(const Bytes& body) {
  pugi::xml_document doc;
  if (!cloud::load_xml(doc, body)) return zelk::unexpected(malformed("not XML"));
  pugi::xml_node root = doc.child("ListBucketResult");
  if (!root) return zelk::unexpected(malformed("no ListBucketResult"));
  // Only the exact text "url" turns decoding on; a missing or different EncodingType leaves names
  // as sent.
  const bool encoded = cloud::child_text(root, "EncodingType") == std::string_view("url");
  auto name = [&](std::string_view text) {
    return encoded ? aws::percent_decode(text, true) : std::string(text);
  };
  ListPageXml page;
  for (pugi::xml_node c : root.children("Contents")) {
    ListedObject o;
    o.key = name(cloud::child_text(c, "Key"));
    std::string_view size = cloud::child_text(c, "Size");
    // The whole Size text must be digits: "12a" stops early and fails the end check, and an empty
    // or missing Size or an out-of-range value makes from_chars report an error.
    auto [p, ec] = std::from_chars(size.data(), size.data() + size.size(), o.size);
    if (ec != std::errc() || p != size.data() + size.size()) {
      return zelk::unexpected(malformed("an object without a valid size"));
    }
    auto when = cloud::parse_iso8601(cloud::child_text(c, "LastModified"));
    if (!when) return zelk::unexpected(malformed("an object without a valid LastModified"));
    o.last_modified = *when;
    // The ETag is kept verbatim and is not decoded; an object without one keeps the default e_tag.
    if (pugi::xml_node tag = c.child("ETag")) o.e_tag = std::string(tag.text().get());
    page.objects.push_back(std::move(o));
  }
  for (pugi::xml_node c : root.children("CommonPrefixes")) {
    page.common_prefixes.push_back(name(cloud::child_text(c, "Prefix")));
  }
  // Only a truncated page sets next_token, so an empty token marks the last page and can never be
  // mistaken for "more to come".
  if (cloud::child_text(root, "IsTruncated") == std::string_view("true")) {
    page.next_token = std::string(cloud::child_text(root, "NextContinuationToken"));
    if (page.next_token.empty()) {
      return zelk::unexpected(malformed("a truncated page without a continuation token"));
    }
  }
  return page;
}

std::string error_detail(const Bytes& body) {
  pugi::xml_document doc;
  if (!cloud::load_xml(doc, body)) return {};
  pugi::xml_node e = doc.child("Error");
  if (!e) return {};
  std::string_view code = cloud::child_text(e, "Code");
  std::string_view message = cloud::child_text(e, "Message");
  std::string out(code);
  if (!message.empty()) {
    if (!out.empty()) out += ": ";
    out += message;
  }
  // Code "NoSuchKey" with Message "gone" gives "NoSuchKey: gone". An Error element with neither
  // gets fixed text, so an empty result means only that the body was not XML or had no Error
  // element.
  return out.empty() ? std::string("error body without a code") : out;
}

std::optional<std::string> copy_failure(const Bytes& body) {
  pugi::xml_document doc;
  // Unlike error_detail, this never returns an empty string: an unreadable body or an Error
  // without detail still counts as a failed copy.
  if (!cloud::load_xml(doc, body)) return std::string("copy answered without a copy result");
  if (doc.child("CopyObjectResult")) return std::nullopt;
  std::string detail = error_detail(body);
  return detail.empty() ? std::string("copy answered without a copy result") : detail;
}

}  // namespace zelk_storage::object_store::s3
