// Which document types count as tables, with the process-wide registry of
// type names that Python code adds to.
#pragma once

#include <string>
#include <string_view>

namespace zelk_indexing::filter {

// "PaCMAPTable" and "UMAPTable" are stored under their later spellings.
std::string_view map_type_name(std::string_view type_name) noexcept;
bool is_table_type(std::string_view type_name);
void register_table_type(std::string_view type_name);
bool is_registered_table_type(std::string_view type_name);

// For the fork handlers: the registry's lock, held across fork().
void lock_for_fork();
void unlock_after_fork(bool in_child);

}  // namespace zelk_indexing::filter
