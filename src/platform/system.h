// Small facts about the running process that each system answers its own way.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

int current_process_id();
// Makes a write to a closed pipe fail with an error the code sees, instead of ending the
// process with SIGPIPE (POSIX); nothing to do on Windows.
void ignore_broken_pipe_signal();
// The program's command line as UTF-8 text, program name first: `argv` on POSIX systems; on
// Windows the process's UTF-16 command line, so that arguments may hold any character (`argv`
// there is in the ANSI code page).
std::vector<std::string> command_line_args(int argc, char** argv);
// The running executable's own path, or empty when the system cannot tell.
std::filesystem::path executable_path();
// The user's home folder (empty when unknown).
std::filesystem::path home_dir();
// The value of the environment variable `name` as UTF-8 text (on Windows read from the
// process's UTF-16 environment, so that it may hold any character); nothing when it is not set.
std::optional<std::string> env_setting(const char* name);
// Sets an environment variable, given as UTF-8 text, for this process and the processes it
// starts.
void set_env(const char* name, const std::string& value);
// The path named by UTF-8 text, such as a setting's value.
std::filesystem::path utf8_path(std::string_view text);
// A path as UTF-8 text, for messages.
std::string path_text(const std::filesystem::path& path);
// Whether a Unicode code point is a letter or a digit, in any script, by the system's
// character tables.
bool is_letter_or_digit(char32_t c);

}  // namespace ov
