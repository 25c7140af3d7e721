# SPDX-License-Identifier: MIT
# Build against musl on x86_64 with Debian's musl-tools.  musl-gcc runs
# the host gcc with musl's specs: musl's headers alone (no glibc and no
# libstdc++ headers, for the C++ sources too), musl's start files and
# libc.so, and its loader /lib/ld-musl-x86_64.so.1, so the programs run
# here natively.  The library's C++ sources need no C++ runtime.
set(CMAKE_C_COMPILER musl-gcc)
set(CMAKE_CXX_COMPILER musl-gcc)

# GoogleTest and its C++ runtime exist here for glibc only: the musl
# build runs its own C test driver instead.
set(WRAPLOG_MUSL ON)
