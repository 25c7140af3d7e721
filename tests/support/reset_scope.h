// SPDX-License-Identifier: MIT
// A guard that calls a stand-in's reset when made and again when it goes,
// so no fault or watch a test sets up outlives the test.
#ifndef WRAPLOG_RESET_SCOPE_H
#define WRAPLOG_RESET_SCOPE_H

namespace test_support {

template <void (*Reset)()>
class ResetScope {
public:
    ResetScope() { Reset(); }
    ~ResetScope() { Reset(); }
    ResetScope(const ResetScope &) = delete;
    ResetScope &operator=(const ResetScope &) = delete;
};

}  // namespace test_support

#endif  // WRAPLOG_RESET_SCOPE_H
