// Building the S3 client of one bucket for the storage registry's cloud
// client cache: custom endpoint, public-bucket facts, region precedence and
// the credential source.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zelk_storage/registry.hpp"
#include "zelk_storage/s3_public.hpp"

namespace zelk_storage::registry {

// The configured region: AWS_REGION, else AWS_DEFAULT_REGION; an empty value
// counts as unset.
std::optional<std::string> env_s3_region();

// The region given to the client: the probed one (noting at INFO when it
// overrides a different configured one), else the configured one, else none
// (the client's default).
std::optional<std::string> effective_region(std::string_view bucket,
                                            const std::optional<std::string>& probed,
                                            const std::optional<std::string>& configured);

// Builds the client of one S3 bucket from the environment of this moment.
Async<CloudEntry> build_s3(std::string bucket);
// The same, probing public access at `probe` (tests: a fake on loopback).
Async<CloudEntry> build_s3(std::string bucket, s3_public::ProbeTarget probe);

// The registry's bucket builder for `s3`.
Async<CloudEntry> build_s3_boxed(std::string bucket);

}  // namespace zelk_storage::registry
