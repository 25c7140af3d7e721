// SPDX-License-Identifier: MIT
// The duration in the timing notice, from chosen start and end times:
// unsigned 32-bit arithmetic, printed as that value in decimal.
#include <gtest/gtest.h>

#include "fault_fixture.h"

using fault_test::FaultTest;
using wraplog_test::read_file;

namespace {

// Each case scripts the clock's start and end around a single wrap, then compares the whole fresh
// file with the notice for `micros`, the difference in microseconds modulo 2^32.
struct DurationCase {
    const char *name;
    timeval start;
    timeval end;
    unsigned long micros;
};

class Duration : public FaultTest, public ::testing::WithParamInterface<DurationCase> {};

TEST_P(Duration, NoticeReportsTheWrapsDuration)
{
    const DurationCase &c = GetParam();
    // With a limit of one byte, the one-byte record below is enough to set off the wrap.
    open(1, 1);
    libc_faults::script_clock({c.start, c.end});
    ASSERT_EQ(write("x"), 1);
    EXPECT_EQ(close(), WRAPLOG_CLOSE_OK);
    // The record has moved to the numbered file, so the notice stands alone here.
    EXPECT_EQ(read_file(path_), trace_files::notice(c.micros));
}

// Past 32 bits, 4295000000 - 4294967296 leaves 32704; an end 200 microseconds before the start
// gives 4294967296 - 200 = 4294967096.
INSTANTIATE_TEST_SUITE_P(
    Clock, Duration,
    ::testing::Values(
        DurationCase{"no_time", {100, 250}, {100, 250}, 0},
        DurationCase{"within_a_second", {7, 100}, {7, 350}, 250},
        DurationCase{"across_a_second", {5, 999900}, {6, 100}, 200},
        DurationCase{"several_seconds", {1000, 500000}, {1003, 250000}, 2750000},
        DurationCase{"largest", {0, 0}, {4294, 967295}, 4294967295UL},
        DurationCase{"past_32_bits", {0, 0}, {4295, 0}, 32704},
        DurationCase{"end_before_start", {6, 100}, {5, 999900}, 4294967096UL},
        DurationCase{"clock_set_back_a_day", {86400, 0}, {0, 0}, 3794313216UL}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
