// Configuration YAML to its JSON tree, under the node, depth and size budgets.
#include <cstdlib>

#include "fuzz_target.hpp"
#include "zelk_indexing/config_ingest.hpp"

ZELK_FUZZ_TARGET(config_yaml) {
  namespace ci = zelk_indexing::config_ingest;
  const auto text = zelk_fuzz::as_text(data, size);
  auto doc = ci::parse_yaml(text);
  if (doc) {
    // What is stored reads back as the same document.
    if (auto json = ci::to_json_text(*doc)) {
      auto back = ci::from_json_text(*json);
      if (!back || *back != *doc) std::abort();
    }
    (void)ci::publishable("file:///fuzz/config.zelk.yaml", *doc);
  }
  return 0;
}
