// SPDX-License-Identifier: MIT
// Where the attack tests find the attacker program, and the emulator to
// run it under (only nullptr for a native build).
#ifndef WRAPLOG_ATTACKER_LOCATION_H
#define WRAPLOG_ATTACKER_LOCATION_H

namespace attack_test {
extern const char *const kBuiltAttackerPath;
extern const char *const kEmulator[];
}  // namespace attack_test

#endif  // WRAPLOG_ATTACKER_LOCATION_H
