/* SPDX-License-Identifier: MIT */
/*
 * Input text as bytes, for the packer and for the count of lines written
 * and lost: NULs dropped (a record goes to the library through "%.*s",
 * which would end at one), line ends counted.
 */
#include <string.h>

#include "wraplog_tool.h"

size_t drop_nuls(char *bytes, size_t length)
{
    char *nul = memchr(bytes, '\0', length);
    if (nul == NULL) {
        return length;
    }
    char *out = nul;
    for (const char *in = nul + 1; in < bytes + length; ++in) {
        if (*in != '\0') {
            *out++ = *in;
        }
    }
    return (size_t)(out - bytes);
}

unsigned count_line_ends(const char *text, size_t length)
{
    unsigned count = 0;
    for (size_t i = 0; i < length; ++i) {
        count += (unsigned)(text[i] == '\n');
    }
    return count;
}
