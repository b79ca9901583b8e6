// Small facts about the running process that each system answers its own way.
#pragma once

#include <filesystem>
#include <string>

namespace ov {

int current_process_id();
// The running executable's own path, or empty when the system cannot tell.
std::filesystem::path executable_path();
// The user's home folder (empty when unknown).
std::filesystem::path home_dir();
// Sets an environment variable for this process and the processes it starts.
void set_env(const char* name, const std::string& value);

}  // namespace ov
