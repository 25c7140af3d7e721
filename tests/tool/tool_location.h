// Where the tests find the built command (generated at configure time).
#ifndef WRAPLOG_TOOL_LOCATION_H
#define WRAPLOG_TOOL_LOCATION_H

namespace tool_test {
// The command as built.
extern const char *const kToolPath;
// The emulator and its arguments to run it under, ended by nullptr;
// only nullptr for a native build.
extern const char *const kEmulator[];
}  // namespace tool_test

#endif  // WRAPLOG_TOOL_LOCATION_H
