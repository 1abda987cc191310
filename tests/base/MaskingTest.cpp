#include "base/Masking.h"

#include <gtest/gtest.h>

#include "base/Util.h"

using namespace grumvale;

TEST(MaskFields, PasswordAndSecretKeyValuesGo) {
    // Only fields named exactly "password" or "secretkey" are masked.
    EXPECT_EQ(mask_password_fields(Params{{"Password", "x"}, {"passwordx", "y"}, {"password", ""}, {"secretkey", "K"},
                                          {"SecretKey", "k"}}),
              (Params{{"Password", "x"}, {"passwordx", "y"}, {"password", "********"}, {"secretkey", "********"},
                      {"SecretKey", "k"}}));
    EXPECT_EQ(mask_password_fields(MaybeParams{}), MaybeParams{});
}

TEST(MaskFields, SecretQueryValuesOfAUriGo) {
    struct Case {
        const char* uri;
        const char* shown;
    };
    const Case cases[] = {
        {"/Grumvale-Shutdown?secretkey=0123abcd", "/Grumvale-Shutdown?secretkey=********"},
        {"/login.php?a=1&password=hunter2&b=2#f", "/login.php?a=1&password=********&b=2#f"},
        {"/x?secret%6Bey=K&secretkey", "/x?secret%6Bey=********&secretkey"},  // the name is read decoded
        {"/x?secretkeys=K&key=secretkey=K", "/x?secretkeys=K&key=secretkey=K"},
        {"http://u:pw@h/x?password=a=b&&", "http://u:...@h/x?password=********&&"},
        {"/main.php", "/main.php"},
        {"/main.php?", "/main.php?"},
    };
    for (const auto& c : cases) EXPECT_EQ(masked_display(mkuri(c.uri)), c.shown) << c.uri;
}

TEST(MaskCookies, NamesStayValuesGo) {
    EXPECT_EQ(mask_cookie_text("PHPSESSID=abc123"), "PHPSESSID=********");
    EXPECT_EQ(mask_cookie_text("a=1; b=2=3;c="), "a=********; b=********;c=********");
    EXPECT_EQ(mask_cookie_text("bare; x=1;"), "********; x=********;");
    EXPECT_EQ(mask_set_cookie("PHPSESSID=abc; path=/; httponly"), "PHPSESSID=********; path=/; httponly");
    EXPECT_EQ(mask_set_cookie("AWSALB=x"), "AWSALB=********");
}
