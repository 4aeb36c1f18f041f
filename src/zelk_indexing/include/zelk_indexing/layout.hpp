// Which scopes a write or delete of an object affects, from the URL's shape
// alone: the object, its project root and the scan root above it.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "zelk_url/url.hpp"

namespace zelk_indexing::layout {

// One affected location and why ("table_url", "run_url", "config_url",
// "leaf", "project_root_fanout", "scan_root_fanout", "flat_root_fanout").
struct AffectedScope {
  zelk_url::Url url;
  std::string_view reason;
};

enum class ObjectKind { Table, Run, Config };
enum class ChangeOp { Write, Delete };

std::optional<zelk_url::Url> canonical_table_url(const zelk_url::Url& url);
std::optional<zelk_url::Url> canonical_run_url(const zelk_url::Url& url);

std::vector<AffectedScope> scopes_affected(const zelk_url::Url& url, ChangeOp op, ObjectKind kind,
                                           const std::optional<zelk_url::Url>& project_root);
std::vector<AffectedScope> scopes_affected_for_url(const zelk_url::Url& url, ChangeOp op,
                                                   const std::optional<zelk_url::Url>& project_root);

}  // namespace zelk_indexing::layout
