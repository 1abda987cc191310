#pragma once
// A fresh Lua state with the standard libraries for each test, and small helpers to run chunks.
#include <string>

#include <gtest/gtest.h>

#include "script/LuaModded.h"

namespace grumvale::test {

class LuaStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        state_ = scripting::LuaState(scripting::newstate());
        L = state_.get();
        scripting::openlibs(L);
    }

    // Compiles and runs the chunk with every result kept; the status of whichever step failed.
    int run(const std::string& source) {
        const int status = scripting::loadstring(L, source);
        if (status != scripting::status_ok) return status;
        return scripting::call(L, 0, scripting::multret);
    }

    // Runs a chunk that must succeed and leave that many values on top.
    void push_result(const std::string& source, int count = 1) {
        const int top = scripting::gettop(L);
        ASSERT_EQ(run(source), scripting::status_ok) << scripting::error_text(L, -1);
        ASSERT_EQ(scripting::gettop(L), top + count) << source;
    }

    // Runs a chunk that must fail and gives the error value's text, popped.
    std::string error_of(const std::string& source) {
        const int top = scripting::gettop(L);
        const int status = run(source);
        EXPECT_NE(status, scripting::status_ok) << source;
        if (status == scripting::status_ok) {
            scripting::settop(L, top);
            return "";
        }
        std::string text = scripting::error_text(L, -1);
        scripting::settop(L, top);
        return text;
    }

    scripting::LuaState state_;
    lua_State* L = nullptr;
};

}  // namespace grumvale::test
