// SPDX-License-Identifier: MIT
// Linked into a build of the library for the unsynced floor of the
// real-disk bench (bench/disk.sh): its data and folder syncs do nothing.
// Hidden, so they serve that build's own calls and nothing else.
#include <unistd.h>

extern "C" {

__attribute__((visibility("hidden"))) int fdatasync(int) { return 0; }

__attribute__((visibility("hidden"))) int fsync(int) { return 0; }

}  // extern "C"
