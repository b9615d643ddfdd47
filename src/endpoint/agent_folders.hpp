// The home folder and the agent's default data folder: what the agent and its clients
// both derive from the account they run as.
#pragma once

#include <optional>
#include <string>

namespace qvrn {

// HOME when set and non-empty, else the user database's entry for the real uid. Lookup
// failures are logged and give nullopt.
std::optional<std::string> home_folder();

// The default data folder, or nullopt when no home folder is known. Creates nothing.
std::optional<std::string> default_data_dir(const std::optional<std::string>& instance);

}  // namespace qvrn
