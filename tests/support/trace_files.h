// SPDX-License-Identifier: MIT
// Reading trace files back: numbered names, and the timing notice that
// heads each file a wrap started (its number varies, so tests compare
// file texts with the notice written as "N|").
#ifndef WRAPLOG_TRACE_FILES_H
#define WRAPLOG_TRACE_FILES_H

#include <cstddef>
#include <string>

#include "test_support.h"

namespace trace_files {

constexpr char kNoticeMark[] = "N|";

inline std::string numbered(const std::string &path, int k)
{
    return path + "." + std::to_string(k);
}

inline std::string notice(unsigned long micros)
{
    return "Time taken in wrapping trace files " + std::to_string(micros) + " micro secs\n";
}

// Length of the timing notice at the head of text, or 0 when there is
// none: the fixed head, one or more digits, the fixed tail.
inline std::size_t notice_length(const std::string &text)
{
    static const std::string head = "Time taken in wrapping trace files ";
    static const std::string tail = " micro secs\n";
    if (text.compare(0, head.size(), head) != 0) {
        return 0;
    }
    const std::size_t digits_end = text.find_first_not_of("0123456789", head.size());
    if (digits_end == head.size() || digits_end == std::string::npos ||
        text.compare(digits_end, tail.size(), tail) != 0) {
        return 0;
    }
    return digits_end + tail.size();
}

// The text with a leading timing notice replaced by "N|".
inline std::string marked(const std::string &text)
{
    const std::size_t length = notice_length(text);
    return length == 0 ? text : kNoticeMark + text.substr(length);
}

// What a file holds, notice marked; "(missing)" when it does not exist.
inline std::string contents(const std::string &name)
{
    if (!wraplog_test::exists(name)) {
        return "(missing)";
    }
    return marked(wraplog_test::read_file(name));
}

}  // namespace trace_files

#endif  // WRAPLOG_TRACE_FILES_H
