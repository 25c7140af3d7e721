// SPDX-License-Identifier: MIT
// Where the tests find the host program, and the emulator to run it
// under (only nullptr for a native build).
#ifndef WRAPLOG_HOST_LOCATION_H
#define WRAPLOG_HOST_LOCATION_H

namespace daemon_test {
extern const char *const kHostPath;
extern const char *const kEmulator[];
}  // namespace daemon_test

#endif  // WRAPLOG_HOST_LOCATION_H
