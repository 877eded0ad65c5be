/*
 * Changes environment variables of the whole process and undoes the changes on destruction. Both
 * kinds of change first go through one list of saved values, which the destructor replays.
 */
#include "test_support/env_guard.hpp"

#include <stdlib.h>

namespace test_support {

void EnvGuard::remember(const std::string& name) {
    // After set("A", "1") and set("A", "2") the list still holds A's value from before both.
    for (const auto& [saved_name, value] : saved_)
        if (saved_name == name) return;
    const char* now = ::getenv(name.c_str());
    // nullopt keeps an unset variable apart from one set to the empty text.
    saved_.emplace_back(name, now ? std::optional<std::string>(now) : std::nullopt);
}

EnvGuard& EnvGuard::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
    return *this;
}

EnvGuard& EnvGuard::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
    return *this;
}

EnvGuard::~EnvGuard() {
    // Newest first, though each name is saved once.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else ::unsetenv(it->first.c_str());
    }
}

} // namespace test_support
