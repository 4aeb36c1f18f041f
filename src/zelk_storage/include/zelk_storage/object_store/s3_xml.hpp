// The XML bodies of the S3 protocol: listing pages, error bodies, and the
// answer of a server-side copy (which may carry an error under status 200).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zelk_storage/bytes.hpp"
#include "zelk_storage/object_store/store.hpp"

namespace zelk_storage::object_store::s3 {

// One listed object, its key decoded.
struct ListedObject {
  std::string key;
  Time last_modified{};
  std::uint64_t size = 0;
  std::optional<std::string> e_tag;
};

// One page of ListObjectsV2.
struct ListPageXml {
  std::vector<ListedObject> objects;
  std::vector<std::string> common_prefixes;  // decoded, with their trailing "/"
  std::string next_token;                    // empty on the last page
};

// A ListObjectsV2 page. Keys and prefixes are taken url-decoded when the page
// says it is url-encoded ("+" for a blank, "%XX" for a byte). A malformed
// page is a generic "S3" error.
zelk::Result<ListPageXml, Error> parse_list_page(const Bytes& body);

// The service's code and message of an error body, "{Code}: {Message}"
// (either may be missing); empty when the body is not an S3 error.
std::string error_detail(const Bytes& body);

// The answer of a server-side copy: nullopt for a copy result, else the
// error detail of an error body (a 200 may carry one).
std::optional<std::string> copy_failure(const Bytes& body);

}  // namespace zelk_storage::object_store::s3
