// The shared AWS config and credentials files, and credential_process output.
#include "fuzz_target.hpp"
#include "zelk_storage/object_store/aws_chain.hpp"
#include "zelk_storage/object_store/aws_profile.hpp"

ZELK_FUZZ_TARGET(aws_files) {
  namespace aws = zelk_storage::object_store::aws;
  // The bytes before the first NUL are the config file and those after it the credentials file, so
  // an input without a NUL gives an empty credentials file.
  auto [a, b] = zelk_fuzz::split2(zelk_fuzz::as_text(data, size));
  aws::ProfileSet set;
  aws::parse_profile_file(a, aws::ProfileFileKind::Config, set);
  // Both parses fill the same set, the credentials file after the config file.
  aws::parse_profile_file(b, aws::ProfileFileKind::Credentials, set);
  for (const auto& [name, props] : set.profiles) {
    (void)aws::property(props, "region");
    (void)aws::property(props, "sso_session");
  }
  (void)set.profile("default");
  (void)aws::parse_process_output(zelk_fuzz::as_text(data, size));
  return 0;
}
