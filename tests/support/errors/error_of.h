#pragma once
// The message a call throws, for tables of refusals.

#include <exception>
#include <functional>
#include <string>

namespace orvel::testsupport {

// The what() of the std::exception fn throws; "(no error)" when it returns.
inline std::string errorOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace orvel::testsupport
