// SPDX-License-Identifier: MIT
// Where the tests find the command.  The one this build made, unless
// WRAPLOG_TOOL in the environment names another, such as the command
// built against musl (a C library these tests cannot be linked with).
#ifndef WRAPLOG_TOOL_LOCATION_H
#define WRAPLOG_TOOL_LOCATION_H

#include <cstdlib>

namespace tool_test {
// The command as built (generated at configure time).
extern const char *const kBuiltToolPath;
// The emulator and its arguments to run it under, ended by nullptr;
// only nullptr for a native build.
extern const char *const kEmulator[];

inline const char *tool_under_test()
{
    const char *named = std::getenv("WRAPLOG_TOOL");
    return named != nullptr && *named != '\0' ? named : kBuiltToolPath;
}

// The command the tests run.
inline const char *const kToolPath = tool_under_test();
}  // namespace tool_test

#endif  // WRAPLOG_TOOL_LOCATION_H
