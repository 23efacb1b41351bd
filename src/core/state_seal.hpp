// Tags that mark natively serialised (pickled) context state as written by this system.
//
// A tag is the HMAC-SHA256 of the state key and the bytes under the state key of the process: the bytes of the
// environment variable DROVIK_STATE_KEY when it is set and not empty (read at every use), otherwise 32 random
// bytes made once for the process. So a value written by this process, or by any process that shares its
// DROVIK_STATE_KEY, verifies after a snapshot and a resume; bytes from anywhere else do not.
#pragma once

#include <string>
#include <string_view>

#include "core/snapshot.hpp"

namespace drovik::core {

inline constexpr std::string_view STATE_KEY_ENV = "DROVIK_STATE_KEY";

// The tag of `data` stored under the state key `key`, as 64 lower-case hexadecimal digits.
std::string state_seal(std::string_view key, const Bytes& data);

// Whether `tag` is the tag of `data` under `key` (compared in constant time).
bool state_seal_verifies(std::string_view key, const Bytes& data, std::string_view tag);

}  // namespace drovik::core
