// Shared by normalize.cpp and url.cpp: the one normalisation pass behind both
// get_normalized and Url::parse.
#pragma once

#include <string>
#include <string_view>

#include "zelk_url/scheme.hpp"

namespace zelk_url::detail {

// Classifies and normalises `text` into the three outputs (the strings are
// assumed empty). Answers whether the input had a "?", even with nothing
// after it.
bool normalize(std::string_view text, Scheme& scheme, std::string& path, std::string& query);

}  // namespace zelk_url::detail
