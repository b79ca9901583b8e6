// The current user's registry (HKEY_CURRENT_USER), Windows only: keys named by UTF-8 paths with
// backslashes ("Software\\Google\\Chrome"), and their default (unnamed) text value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ov {

// Whether the key exists. Throws std::system_error when the system cannot tell.
bool user_key_exists(std::string_view key);
// The key's default value when it is text (REG_SZ); nothing when the key or the value is absent
// or holds something else. Throws std::system_error for any other failure.
std::optional<std::string> user_key_default(std::string_view key);
// Creates the key (and its missing parents) and sets its default value to `value` (REG_SZ).
// Throws std::system_error naming the key and the system's reason.
void set_user_key_default(std::string_view key, const std::string& value);
// Deletes the key, which must have no sub-keys; an absent key is no error. Throws
// std::system_error naming the key and the system's reason.
void delete_user_key(std::string_view key);

}  // namespace ov
