#pragma once
// Small checks shared by the unit tests: what an action raises and what it prints.
#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

#include "base/Context.h"
#include "support/TestEnv.h"

namespace grumvale::test {

// The GrumvaleException the action raises (fails the test when it raises none).
template <typename F>
GrumvaleException raised(F&& action) {
    try {
        action();
    } catch (const GrumvaleException& e) {
        return e;
    }
    ADD_FAILURE() << "no GrumvaleException raised";
    return InternalError("none");
}

// The display text of whatever the action raises (fails the test when it raises nothing).
template <typename F>
std::string raised_any(F&& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    ADD_FAILURE() << "nothing raised";
    return "";
}

// The console lines the action prints. Assertions belong after it: gtest's own messages go to
// standard output too and would be captured.
template <typename F>
std::vector<std::string> printed(F&& action) {
    CaptureStdout out;
    action();
    return out.lines();
}

}  // namespace grumvale::test
