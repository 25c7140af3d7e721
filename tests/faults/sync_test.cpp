// SPDX-License-Identifier: MIT
// The wrap's syncs, seen through the stand-ins: P's data before the
// first rename, then the names the last wrap left (their folder sync
// waits for the next wrap or the close), and on FAT each renamed file; a
// failed sync leaves the wrap as it was.  P's early writeback, sent once
// the writers are let go and never after a wrap began, and the file a
// wrap replaces held until the write is done.
#include <gtest/gtest.h>

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fault_fixture.h"

using fault_test::FaultTest;
using libc_faults::Call;

namespace {

// Whether one of the process's descriptors refers to `target`, as
// /proc/self/fd names it.
bool descriptor_to(const std::string &target)
{
    DIR *fds = opendir("/proc/self/fd");
    if (fds == nullptr) {
        return false;
    }
    bool found = false;
    while (const dirent *entry = readdir(fds)) {
        char name[PATH_MAX] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(link.c_str(), name, sizeof name - 1);
        found = found || (n > 0 && target == std::string(name, static_cast<std::size_t>(n)));
    }
    closedir(fds);
    return found;
}

class WrapSync : public FaultTest {
protected:
    // P, P.1 and P.2 in place (max_files 3, one wrap per record); the next
    // write's wrap renames three files.
    void open_with_two_wrapped(bool fat)
    {
        if (fat) {
            libc_faults::pretend_fat();
        }
        open(3, 1);
        ASSERT_EQ(write("1"), 1);
        ASSERT_EQ(write("2"), 1);
    }
    // The library's syncs, renames, opens and closes during
    // one write, in order.
    std::vector<Call> calls_of(const std::string &record)
    {
        libc_faults::record_calls();
        EXPECT_EQ(write(record), static_cast<int>(record.size()));
        std::vector<Call> calls = libc_faults::recorded_calls();
        calls.erase(std::remove_if(calls.begin(), calls.end(),
                                   [](Call c) {
                                       return c != Call::fdatasync && c != Call::fsync &&
                                              c != Call::rename && c != Call::fopen &&
                                              c != Call::close;
                                   }),
                    calls.end());
        return calls;
    }
    void expect_wrapped_three()
    {
        EXPECT_EQ(file(3), "1");
        EXPECT_EQ(file(2), "N|2");
        EXPECT_EQ(file(1), "N|3");
    }
};

// P's data, then the folder for the last wrap's names, before the first
// rename; the wrap's own names wait for the next wrap.
TEST_F(WrapSync, DataThenTheLastWrapsFolderThenRenames)
{
    open_with_two_wrapped(false);
    const std::vector<Call> expected = {Call::fdatasync, Call::fsync, Call::rename,
                                        Call::rename,    Call::rename, Call::fopen,
                                        Call::close};
    EXPECT_EQ(calls_of("3"), expected);
    expect_wrapped_three();
}

// The first wrap of a handle has no earlier wrap's names to sync.
TEST_F(WrapSync, FirstWrapSyncsOnlyTheData)
{
    open(3, 1);
    const std::vector<Call> expected = {Call::fdatasync, Call::rename, Call::fopen,
                                        Call::close};
    EXPECT_EQ(calls_of("1"), expected);
}

// On FAT each renamed file is synced at its new name, the full P through
// its still open descriptor.
TEST_F(WrapSync, OnFatEachRenamedFileIsSyncedToo)
{
    open_with_two_wrapped(true);
    const std::vector<Call> expected = {
        Call::fdatasync, Call::fsync, Call::rename, Call::fopen, Call::fsync, Call::close,
        Call::rename,    Call::fopen, Call::fsync,  Call::close, Call::rename, Call::fopen,
        Call::fsync,     Call::close};
    EXPECT_EQ(calls_of("3"), expected);
    expect_wrapped_three();
}

// Whether the folder is synced by a close: after a wrap, and only then.
struct CloseCase {
    const char *name;
    int max_size;  // 1: the record wraps
    bool folder_synced;
};

class CloseSync : public WrapSync, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseSync, SyncsTheFolderOnlyAfterAWrap)
{
    open(3, GetParam().max_size);
    ASSERT_EQ(write("1"), 1);
    libc_faults::record_calls();
    EXPECT_EQ(close(), WRAPLOG_CLOSE_OK);
    int folder_syncs = 0;
    for (const libc_faults::SyncCall &c : libc_faults::recorded_syncs()) {
        EXPECT_TRUE(c.call == Call::fsync && c.folder) << static_cast<int>(c.call);
        ++folder_syncs;
    }
    EXPECT_EQ(folder_syncs, GetParam().folder_synced ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Close, CloseSync,
                         ::testing::Values(CloseCase{"right_after_a_wrap", 1, true},
                                           CloseCase{"without_a_wrap", 1000, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A record write between wraps syncs nothing.
TEST_F(WrapSync, RecordWriteSyncsNothing)
{
    open(3, 1000);
    EXPECT_TRUE(calls_of("a record\n").empty());
}

struct FailedSync {
    const char *name;
    bool fat;
    Call call;
    int nth;
};

class FailedSyncTest : public WrapSync, public ::testing::WithParamInterface<FailedSync> {};

TEST_P(FailedSyncTest, LeavesTheWrapAndItsResultAsTheyWere)
{
    const FailedSync &c = GetParam();
    open_with_two_wrapped(c.fat);
    libc_faults::fail_nth(c.call, c.nth);
    EXPECT_EQ(write("3"), 1);
    ASSERT_EQ(libc_faults::failures(c.call), 1);
    EXPECT_EQ(write("4"), 1);
    EXPECT_EQ(close(), WRAPLOG_CLOSE_OK);
    EXPECT_EQ(file(3), "N|2");
    EXPECT_EQ(file(2), "N|3");
    EXPECT_EQ(file(1), "N|4");
}

INSTANTIATE_TEST_SUITE_P(
    Sync, FailedSyncTest,
    ::testing::Values(FailedSync{"data", false, Call::fdatasync, 1},
                      FailedSync{"folder", false, Call::fsync, 1},
                      FailedSync{"fat_folder", true, Call::fsync, 1},
                      FailedSync{"fat_renamed_file", true, Call::fsync, 2},
                      FailedSync{"fat_full_file", true, Call::fsync, 4}),
    [](const auto &info) { return std::string(info.param.name); });

// P filled a record at a time across several wraps: its writeback and
// the syncs, in the order the promise needs.
class Writeback : public WrapSync {
protected:
    static constexpr int kRecord = 1000;
    static constexpr int kFileBytes = 512 * 1024;
    static constexpr int kWraps = 3;

    std::vector<libc_faults::SyncCall> fill()
    {
        open(2, kFileBytes);
        const std::string record(kRecord - 1, 'r');
        libc_faults::record_calls();
        const int records = kWraps * kFileBytes / kRecord + kWraps;
        for (int i = 0; i < records; ++i) {
            EXPECT_EQ(write(record + "\n"), kRecord);
        }
        return libc_faults::recorded_syncs();
    }
};

// Each file is sent to writeback as it fills, in ranges of whole pages
// that follow one another from its head: the page records still go on
// is never sent (with 1000-byte records a send would otherwise end
// inside one).
TEST_F(Writeback, SendsEachFileAsItFills)
{
    constexpr long long kPage = 4096;
    long long sent = 0;
    int sends = 0;
    for (const libc_faults::SyncCall &c : fill()) {
        if (c.call == Call::fdatasync) {
            sent = 0;
        } else if (c.call == Call::sync_file_range) {
            EXPECT_EQ(c.from, sent);
            EXPECT_GT(c.length, 0);
            EXPECT_EQ((c.from + c.length) % kPage, 0) << "a send ends inside a page";
            sent = c.from + c.length;
            ++sends;
        }
    }
    // 512 KiB a file, sent every 128 KiB: three sends a file before its
    // wrap, and the same again in the file the last wrap began.
    EXPECT_GE(sends, 3 * kWraps);
}

// The order the promise needs: a wrap syncs P's data first; from the
// second wrap on, the folder (the last wrap's names) right after it,
// before its renames; no writeback reaches a file once its wrap began;
// and the last wrap's names are synced by the close.
TEST_F(Writeback, NeverAfterItsWrapBeganAndTheFolderBeforeTheNextWrap)
{
    const std::vector<libc_faults::SyncCall> calls = fill();
    unsigned long long wrapped = 0;  // the file the last wrap began on
    int wraps = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const libc_faults::SyncCall &c = calls[i];
        if (c.call == Call::fdatasync) {
            EXPECT_FALSE(c.folder);
            wrapped = c.inode;
            if (++wraps > 1) {
                ASSERT_LT(i + 1, calls.size());
                EXPECT_EQ(calls[i + 1].call, Call::fsync) << "wrap " << wraps;
                EXPECT_TRUE(calls[i + 1].folder) << "wrap " << wraps;
            }
        } else if (c.call == Call::fsync) {
            EXPECT_TRUE(c.folder);
            EXPECT_EQ(calls[i - 1].call, Call::fdatasync) << "a folder sync outside a wrap";
        } else {
            EXPECT_NE(c.inode, wrapped) << "writeback after the file's wrap began";
        }
    }
    EXPECT_EQ(wraps, kWraps);
    libc_faults::record_calls();
    EXPECT_EQ(close(), WRAPLOG_CLOSE_OK);
    const std::vector<libc_faults::SyncCall> with_close = libc_faults::recorded_syncs();
    ASSERT_EQ(with_close.size(), calls.size() + 1);
    EXPECT_EQ(with_close.back().call, Call::fsync);
    EXPECT_TRUE(with_close.back().folder);
}

// A send is made by the call that led its group after it let the other
// writers go, so another thread may set off a wrap meanwhile: the wrap
// waits for the send to end before it syncs P's data.  The first send is
// held for a while after it returned, as a slow disk queue would hold it,
// with another thread writing the rest of the file.
TEST_F(Writeback, AWrapWaitsForASendMadeOutsideTheLock)
{
    open(2, kFileBytes);
    const std::string record = std::string(kRecord - 1, 'r') + "\n";
    std::atomic<bool> sent{false};
    std::thread other;
    std::vector<libc_faults::SyncCall> at_send_end;
    libc_faults::after_nth(Call::sync_file_range, 1, [&] {
        other = std::thread([&] {
            for (int i = 0; i < kFileBytes / kRecord; ++i) {
                EXPECT_EQ(write(record), kRecord);
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        at_send_end = libc_faults::recorded_syncs();
        sent = true;
    });
    libc_faults::record_calls();
    while (!sent) {
        ASSERT_EQ(write(record), kRecord);
    }
    other.join();
    ASSERT_FALSE(at_send_end.empty());
    EXPECT_EQ(at_send_end.back().call, Call::sync_file_range);
    const std::vector<libc_faults::SyncCall> calls = libc_faults::recorded_syncs();
    const auto wrap = std::find_if(calls.begin(), calls.end(), [](const libc_faults::SyncCall &c) {
        return c.call == Call::fdatasync;
    });
    ASSERT_NE(wrap, calls.end()) << "the other thread's records set off no wrap";
    EXPECT_GE(wrap - calls.begin(), static_cast<std::ptrdiff_t>(at_send_end.size()))
        << "the wrap synced P while a send was still in flight";
}

// The oldest file is still open when the rename replaces it, so the
// rename frees nothing; the write that wrapped closes it before it
// returns.
TEST_F(WrapSync, ReplacedFileHeldAcrossItsRenameAndReleasedByTheWrite)
{
    open(3, 1);
    for (const char *record : {"1", "2", "3"}) {
        ASSERT_EQ(write(record), 1);
    }
    const int before = fault_test::open_descriptors();
    char *folder = realpath(dir_.path().c_str(), nullptr);
    ASSERT_NE(folder, nullptr);
    const std::string replaced = std::string(folder) + "/app.log.3 (deleted)";
    std::free(folder);
    bool held = false;
    libc_faults::after_nth(Call::rename, 1, [&] { held = descriptor_to(replaced); });
    ASSERT_EQ(write("4"), 1);
    EXPECT_TRUE(held) << "the replaced file was not held open";
    EXPECT_EQ(fault_test::open_descriptors(), before);
    EXPECT_EQ(file(3), "N|2");
}

}  // namespace
