#include "base/Context.h"

#include <gtest/gtest.h>

#include <system_error>

#include "base/Util.h"
#include "base/Globals.h"
#include "base/Session.h"
#include "store/State.h"

using namespace grumvale;

TEST(GrumvaleException, DisplayTexts) {
    auto refused = std::make_exception_ptr(std::system_error(ECONNREFUSED, std::generic_category(), "connect"));
    struct Case {
        GrumvaleException e;
        std::string text;
    };
    const Case cases[] = {
        {UrlMismatchException("/api.php", mkuri("http://u:secret@h/login.php?x=1")),
         "Error loading URL: /api.php, received: http://u:...@h/login.php?x=1"},
        {NotLoggedInException(), "Not logged in"},
        {InValhallaException(), "In valhalla"},
        {ApiPageException("bad"), "Error loading API: bad"},
        {HttpRequestException(mkuri("http://host:80/main.php?a=1"), refused),
         "Network connection error while loading /main.php (exception: connect: Connection refused)"},
        {StateException(), "Error loading state"},
        {InternalError(""), "Internal error: "},
        {LuaError("x"), "Lua error: x"},
        {NetworkError("y"), "Network error: y"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.e.what(), c.text);
}

TEST(ScriptKind, Names) {
    EXPECT_STREQ(script_kind_name(ScriptKind::WHENEVER), "WHENEVER");
    EXPECT_STREQ(script_kind_name(ScriptKind::INTERCEPT), "INTERCEPT");
}

namespace {
RefType context_with_session() {
    RefType ref;
    ref.globalstuff = std::make_shared<GlobalRefStuff>();
    OtherRefStuff other;
    other.connection.cookie = "PHPSESSID=abc123";
    other.sessiondata = std::make_shared<SessionDataType>();
    ref.otherstuff = other;
    return ref;
}
}  // namespace

TEST(RefType, CopiesShareCellsAndStateNeedsStateOk) {
    RefType a = context_with_session();
    RefType b = a;
    ref_lua_blocked(b) = true;
    EXPECT_TRUE(ref_lua_blocked(a));
    try {
        loaded_state_ref(a);
        FAIL();
    } catch (const GrumvaleException& e) {
        EXPECT_STREQ(e.what(), "Internal error: Invalid state while trying to read");
    }
    b.state_ok = true;
    {
        SessionDataType& session = loaded_state_ref(b);
        MutexLock lock(session.state_lock);
        session.set_loaded_state(std::make_shared<const LoadedState>());
    }
    EXPECT_NE(ref_sessiondata(a)->loaded_state(), nullptr);
    EXPECT_EQ(ref_session_id(a), md5_hex("abc123"));
    EXPECT_THROW(ref_processpage(a, mkuri("/main.php"), std::nullopt), GrumvaleException);  // unset in a fresh per-request context
}
