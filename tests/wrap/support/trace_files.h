// Reading trace files back: numbered names, and the timing notice that
// heads each file a wrap started (its number varies, so tests compare
// file texts with the notice written as "N|").
#ifndef WRAPLOG_TRACE_FILES_H
#define WRAPLOG_TRACE_FILES_H

#include <regex>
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

// The text with a leading timing notice replaced by "N|".
inline std::string marked(const std::string &text)
{
    static const std::regex head("^Time taken in wrapping trace files [0-9]+ micro secs\n");
    return std::regex_replace(text, head, kNoticeMark, std::regex_constants::format_first_only);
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
