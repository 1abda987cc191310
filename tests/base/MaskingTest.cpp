#include "base/Masking.h"

#include <gtest/gtest.h>

#include "base/Util.h"

using namespace grumvale;

namespace {

// A shutdown key for the tests of this file; the masking of the key is process-wide.
const std::string kKey = "0123456789abcdef0123456789abcdef";

class MaskFields : public ::testing::Test {
protected:
    void SetUp() override { set_masked_shutdown_key(kKey); }
    void TearDown() override { set_masked_shutdown_key(""); }
};

}  // namespace

TEST_F(MaskFields, PasswordFieldsByRuleSecretKeyAndTheShutdownKeyGo) {
    struct Case {
        const char* name;
        std::string value;
        bool masked;
    };
    const Case cases[] = {
        {"password", "", true},
        {"Password", "x", true},
        {"oldpassword", "x", true},
        {"newpassword", "x", true},
        {"confirm_PASSWORD2", "x", true},
        {"secretkey", "K", true},
        {"SecretKey", "K", true},
        {"secretkeys", "K", false},
        {"passwd", "x", false},
        {"key", kKey, true},                        // the shutdown key under any name
        {"note", "see 0123456789ABCDEF0123456789ABCDEF!", true},  // in any case of letters, anywhere
        {"note", kKey.substr(1), false},
    };
    for (const auto& c : cases) {
        const Params masked = mask_password_fields(Params{{c.name, c.value}});
        EXPECT_EQ(masked[0].first, c.name);
        EXPECT_EQ(masked[0].second, c.masked ? std::string(kMaskedValue) : c.value) << c.name;
        EXPECT_EQ(logged_fields(Params{{c.name, c.value}}), masked) << c.name;
    }
    EXPECT_EQ(mask_password_fields(MaybeParams{}), MaybeParams{});
    EXPECT_EQ(logged_fields(MaybeParams{}), MaybeParams{});
}

TEST_F(MaskFields, LoggedFieldsShowAPrefixAndTheFullLength) {
    const std::string at_bound(kMaxLoggedFieldBytes, 'v');
    const std::string long_value = at_bound + "tail";
    const std::string long_name(kMaxLoggedFieldBytes + 1, 'n');
    const std::string cut = at_bound + "...(1028 bytes)";
    EXPECT_EQ(bounded_field(at_bound), at_bound);
    EXPECT_EQ(bounded_field(long_value), cut);
    EXPECT_EQ(logged_fields(Params{{"a", at_bound}, {"b", long_value}, {long_name, "1"}, {"newpassword", long_value}}),
              (Params{{"a", at_bound},
                      {"b", cut},
                      {std::string(kMaxLoggedFieldBytes, 'n') + "...(1025 bytes)", "1"},
                      {"newpassword", std::string(kMaskedValue)}}));
    // Masking alone keeps what it does not mask whole: the printer still gets the form as sent.
    EXPECT_EQ(mask_password_fields(Params{{"b", long_value}}), (Params{{"b", long_value}}));
}

TEST_F(MaskFields, SecretQueryValuesOfAUriGo) {
    struct Case {
        std::string uri;
        std::string shown;
    };
    const Case cases[] = {
        {"/Grumvale-Shutdown?secretkey=0123abcd", "/Grumvale-Shutdown?secretkey=********"},
        {"/login.php?a=1&password=hunter2&b=2#f", "/login.php?a=1&password=********&b=2#f"},
        {"/account.php?oldpassword=a&newPassword=b&x=1", "/account.php?oldpassword=********&newPassword=********&x=1"},
        {"/x?secret%6Bey=K&secretkey", "/x?secret%6Bey=********&secretkey"},  // the name is read decoded
        {"/x?secretkeys=K&key=secretkey=K", "/x?secretkeys=K&key=secretkey=K"},
        {"http://u:pw@h/x?password=a=b&&", "http://u:...@h/x?password=********&&"},
        {"/main.php", "/main.php"},
        {"/main.php?", "/main.php?"},
        // The shutdown key wherever it shows: a mis-cased field, an encoded value, the path.
        {"/Grumvale-Shutdown?SECRETKEY=" + kKey, "/Grumvale-Shutdown?SECRETKEY=********"},
        {"/x?k=%30123456789abcdef0123456789ABCDEF", "/x?k=********"},
        {"/grumvale-shutdown/" + kKey + "?a=1", "/grumvale-shutdown/********?a=1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(masked_display(mkuri(c.uri)), c.shown) << c.uri;
        EXPECT_EQ(masked_uri_text(c.uri), c.shown) << c.uri;
    }
    // Text that is no URI reference is masked by the same rules.
    EXPECT_EQ(masked_uri_text("/a b?secretkey=K&x=" + kKey + "#f"), "/a b?secretkey=********&x=********#f");
}

TEST_F(MaskFields, LongQueryFieldsOfAUriAreCutWithoutSplittingAnEscape) {
    const std::string prefix(kMaxLoggedFieldBytes - 2, 'v');
    // The cut falls inside "%41": it moves before the escape, and the mark decodes to the field's form.
    const Uri uri = mkuri("/x?a=" + prefix + "%41%42&" + std::string(kMaxLoggedFieldBytes + 6, 'n') + "&b=2");
    const std::string shown = masked_display(uri);
    EXPECT_EQ(shown, "/x?a=" + prefix + "...(1028+bytes)&" + std::string(kMaxLoggedFieldBytes, 'n') +
                         "...(1030+bytes)&b=2");
    EXPECT_EQ(form_decode_pairs(mkuri(shown).query.substr(1)).front().second, prefix + "...(1028 bytes)");
}

TEST(MaskCookies, NamesStayValuesGo) {
    EXPECT_EQ(mask_cookie_text("PHPSESSID=abc123"), "PHPSESSID=********");
    EXPECT_EQ(mask_cookie_text("a=1; b=2=3;c="), "a=********; b=********;c=********");
    EXPECT_EQ(mask_cookie_text("bare; x=1;"), "********; x=********;");
    EXPECT_EQ(mask_set_cookie("PHPSESSID=abc; path=/; httponly"), "PHPSESSID=********; path=/; httponly");
    EXPECT_EQ(mask_set_cookie("AWSALB=x"), "AWSALB=********");
}
