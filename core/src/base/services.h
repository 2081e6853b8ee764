// Base addresses of every outside service, in one table. Each entry can be replaced by the
// environment variable VERNAIR_BASE_<NAME> (upper case, '-' as '_') or, in-process, by
// set_service_base(); tests point them at fake servers on 127.0.0.1.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vernair {

// The base address (scheme, host, optional port and path prefix; no trailing slash) of a
// service by its table name. An unknown name is a programming error (throws).
std::string service_base(std::string_view name);

// The built-in base address of a service, whatever replaces it.
std::string service_builtin_base(std::string_view name);

// The names of every entry of the table.
std::vector<std::string> service_names();

// Replaces one entry for the rest of the process ("" restores the built-in value).
void set_service_base(std::string_view name, const std::string& base);

}  // namespace vernair
