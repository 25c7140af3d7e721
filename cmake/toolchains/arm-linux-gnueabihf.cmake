# SPDX-License-Identifier: MIT
# Cross build for 32-bit ARM hard-float Linux (armhf), with the Debian
# cross compiler.  Tests run under qemu-user through CTest's emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(WRAPLOG_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${WRAPLOG_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${WRAPLOG_CROSS_TRIPLE}-g++)

# The target's libraries and headers live here on Debian.
set(CMAKE_FIND_ROOT_PATH /usr/${WRAPLOG_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under user-mode qemu with the target's loader and libc.
# The library path names the cross libc too: where the machine also has
# armhf packages of its own (multiarch), the loader would otherwise take
# their libc from the host's cache, a build that does not match the cross
# loader, and every threaded program crashes.
# Without qemu-arm (or with -DWRAPLOG_QEMU_ARM=OFF) the library and the
# command still build; the tests then need it (CMakeLists.txt says so).
find_program(WRAPLOG_QEMU_ARM qemu-arm)
if(WRAPLOG_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WRAPLOG_QEMU_ARM} -L /usr/${WRAPLOG_CROSS_TRIPLE}
      -E LD_LIBRARY_PATH=/usr/${WRAPLOG_CROSS_TRIPLE}/lib)
endif()
