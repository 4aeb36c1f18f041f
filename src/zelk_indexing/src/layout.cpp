/*
 * Works out which URL scopes a change to a table, run or config object touches. The changed URL
 * always leads the list. fan_out then adds a root and that root's parent. The root is the project
 * root when one is given, otherwise one inferred from the path layout, otherwise the URL's parent
 * is added alone. FanOut skips the URL itself, empty URLs and repeats, so each scope keeps the
 * first reason given for it.
 */
#include "zelk_indexing/layout.hpp"

#include <algorithm>

namespace zelk_indexing::layout {

using zelk_url::Url;

namespace {

Url parent_n(Url url, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) url = url.parent();
  return url;
}

class FanOut {
 public:
  // url_ is held by reference, so the URL passed in must outlive the FanOut; fan_out's own
  // parameter does.
  FanOut(const Url& url, std::string_view reason) : url_(url) { list_.push_back({url, reason}); }
  void push(Url candidate, std::string_view reason) {
    // Parentless results such as the parent of a root have no parts and are dropped here, not at
    // the call site.
    if (candidate == url_ || candidate.parts().empty()) return;
    if (std::any_of(list_.begin(), list_.end(), [&](const AffectedScope& s) { return s.url == candidate; })) return;
    list_.push_back({std::move(candidate), reason});
  }
  std::vector<AffectedScope> take() { return std::move(list_); }

 private:
  const Url& url_;
  std::vector<AffectedScope> list_;
};

std::vector<AffectedScope> fan_out(const Url& url, const std::optional<Url>& project_root,
                                   const std::optional<Url>& canonical_root, std::string_view reason) {
  FanOut out(url, reason);
  if (!project_root) {
    if (canonical_root) {
      out.push(*canonical_root, "project_root_fanout");
      out.push(canonical_root->parent(), "scan_root_fanout");
    } else {
      out.push(url.parent(), "flat_root_fanout");
    }
  } else if (!(*project_root == url)) {
    // A project root equal to the changed URL adds nothing: the list is just the URL itself.
    out.push(*project_root, "project_root_fanout");
    out.push(project_root->parent(), "scan_root_fanout");
  }
  return out.take();
}

}  // namespace

std::optional<Url> canonical_table_url(const Url& url) {
  const auto p = url.parts();
  const std::size_t n = p.size();
  if (n <= 5) return std::nullopt;
  // The scan runs from the second-to-last part back to index 4, so "tables" needs one part after
  // it and two before "datasets". Example: parts a,b,c,datasets,d,tables,t,x gives n=8 and a match
  // at i=5. That takes 8-5+2=5 parent() steps, leaving a,b,c, the prefix before "datasets". The
  // innermost match wins.
  for (std::size_t i = n - 2; i >= 4; --i) {
    if (p[i] == "tables" && p[i - 2] == "datasets") return parent_n(url, n - i + 2);
  }
  return std::nullopt;
}

std::optional<Url> canonical_run_url(const Url& url) {
  const auto p = url.parts();
  const std::size_t n = p.size();
  if (n == 0) return std::nullopt;
  // A trailing object.zelk.json is ignored. Then either the second-to-last or the third-to-last
  // part must be "runs". Example: a,b,runs,r,object.zelk.json gives n=5 and m=4, and 3 parent()
  // steps leave a,b. The same parts with a plain file name in place of object.zelk.json give m=5,
  // then m=4, and the same a,b.
  std::size_t m = p.back() == "object.zelk.json" ? n - 1 : n;
  if (m <= 3) return std::nullopt;
  if (p[m - 2] != "runs") {
    if (p[m - 3] != "runs") return std::nullopt;
    m -= 1;
  }
  return parent_n(url, n - m + 2);
}

std::vector<AffectedScope> scopes_affected(const Url& url, ChangeOp, ObjectKind kind,
                                           const std::optional<Url>& project_root) {
  std::string_view reason = kind == ObjectKind::Table ? "table_url" : kind == ObjectKind::Run ? "run_url" : "config_url";
  std::optional<Url> canonical;
  // Layout inference is used only without a project root. Config objects never infer one, so they
  // fan out to the URL's parent alone.
  if (!project_root) {
    if (kind == ObjectKind::Table) canonical = canonical_table_url(url);
    if (kind == ObjectKind::Run) canonical = canonical_run_url(url);
  }
  return fan_out(url, project_root, canonical, reason);
}

std::vector<AffectedScope> scopes_affected_for_url(const Url& url, ChangeOp, const std::optional<Url>& project_root) {
  // With a project root the object kind is not examined. Otherwise the table layout is tried
  // before the run layout.
  if (project_root) return fan_out(url, project_root, std::nullopt, "leaf");
  if (auto root = canonical_table_url(url)) return fan_out(url, std::nullopt, root, "table_url");
  if (auto root = canonical_run_url(url)) return fan_out(url, std::nullopt, root, "run_url");
  return fan_out(url, std::nullopt, std::nullopt, "leaf");
}

}  // namespace zelk_indexing::layout
