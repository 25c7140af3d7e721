// SPDX-License-Identifier: MIT
// A group of 300, 300 and 100 bytes, more than a small volume's block
// (512 bytes on FAT with 512-byte clusters), by which a C library would
// size a stream's buffer: the group is one write of its own, so each
// call's result says whether its record is in the file, also while the
// disk is full for the moment of that write.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "../../src/wraplog_internal.h"
#include "daemon_fixture.h"
#include "daemon_libc.h"
#include "test_support.h"
#include "threads.h"
#include "wraplog.h"

namespace {

using daemon_libc::Call;

constexpr int kNoWrap = 1 << 24;

// A record of `length` bytes that says which one it is: "1:aaaa...\n".
std::string record(int index, std::size_t length)
{
    std::string text = std::to_string(index) + ":";
    text.append(length - text.size() - 1, static_cast<char>('a' + index));
    return text + "\n";
}

struct Moment {
    const char *name;
    bool full_during_write;  // no room while the group is written
};

class SmallBlocks : public ::testing::TestWithParam<Moment> {
protected:
    daemon_libc::Scope scope_;
    wraplog_test::TempDir dir_;
    std::string path_ = dir_.file("app.log");
};

TEST_P(SmallBlocks, EachResultSaysWhetherItsRecordIsInTheFile)
{
    file_log_handle *log = file_log_init(path_.c_str(), 1, kNoWrap);
    ASSERT_NE(log, nullptr);
    std::unique_ptr<wraplog_test::FileSizeLimit> no_room;
    std::atomic<int> writes{0};
    daemon_libc::watch([&](const daemon_libc::Event &event) {
        if (event.call != Call::write) {
            return;
        }
        if (!event.after && writes.fetch_add(1) == 0 && GetParam().full_during_write) {
            no_room = std::make_unique<wraplog_test::FileSizeLimit>(0);
        } else if (event.after && no_room) {
            no_room.reset();  // room again
        }
    });
    const std::vector<std::string> records = {record(0, 300), record(1, 300), record(2, 100)};
    std::vector<std::unique_ptr<daemon_test::Writer>> writers;
    pthread_mutex_lock(&log->lock);  // the first leads and waits; the others queue
    for (const std::string &text : records) {
        ASSERT_TRUE(daemon_test::start_asleep(writers, log, text));
    }
    pthread_mutex_unlock(&log->lock);
    daemon_test::join_all(writers);
    ASSERT_EQ(file_log_close(log), 0);

    const std::string file = wraplog_test::read_file(path_);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const bool in_file = file.find(records[i]) != std::string::npos;
        const int n = static_cast<int>(records[i].size());
        EXPECT_EQ(writers[i]->result.load(), in_file ? n : 0)
            << "record " << i << (in_file ? " is" : " is not") << " in the file";
    }
    EXPECT_EQ(writes.load(), 1) << "the group took more than one write";
    EXPECT_EQ(file, GetParam().full_during_write ? "" : records[0] + records[1] + records[2]);
}

INSTANTIATE_TEST_SUITE_P(Daemon, SmallBlocks,
                         ::testing::Values(Moment{"RoomThroughout", false},
                                           Moment{"DiskFullForAMomentInTheGroup", true}),
                         [](const ::testing::TestParamInfo<Moment> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
