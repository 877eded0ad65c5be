// Sets or clears environment variables for a scope and puts back what was
// there before when the scope ends, so that one test's environment never
// leaks into the next.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

class EnvGuard {
public:
    EnvGuard() = default;
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

    EnvGuard& set(const std::string& name, const std::string& value);
    EnvGuard& unset(const std::string& name);

private:
    void remember(const std::string& name);
    // The first value seen for each name (none: it was not set).
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace test_support
