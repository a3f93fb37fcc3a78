#pragma once
// The role a command connection opened with: an agent waits to be reached,
// a client asks to reach another session.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace server {

enum class Role : std::uint8_t { agent = 0, client = 1 };

inline constexpr std::size_t kRoles = 2;

// The role as an index, for tables kept per role.
constexpr std::size_t index(Role role) noexcept { return static_cast<std::size_t>(role); }

// "agent" or "client", as metrics labels and the cluster directory write it.
constexpr std::string_view name(Role role) noexcept { return role == Role::agent ? "agent" : "client"; }

}  // namespace server
