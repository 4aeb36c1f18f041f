// The presigned-URL side of a cloud client: the same client object as its
// store, seen through this interface.
#pragma once

#include <chrono>
#include <string>

#include "zelk_storage/object_store/path.hpp"
#include "zelk_storage/object_store/store.hpp"

namespace zelk_storage::object_store {

enum class Method { Get, Put, Head, Delete };

class Signer {
 public:
  virtual ~Signer() = default;

  // A URL through which `method` on `location` may be performed without
  // credentials for `expires_in`. A client that cannot sign answers the
  // not-supported error; callers treat that as "no URL", not as a failure.
  virtual Async<std::string> signed_url(Method method, Path location,
                                        std::chrono::nanoseconds expires_in) = 0;
};

}  // namespace zelk_storage::object_store
