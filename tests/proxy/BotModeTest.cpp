/*
 * Checks that bot credentials are accepted when the login is non-empty and the hash is 32
 * lower-case hex digits, and that a refusal names each setting at fault without revealing its
 * value. One table drives both outcomes: a row that names no settings must be accepted, any other
 * must throw. A separate test fixes the user agent text.
 */
#include "proxy/BotMode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace grumvale;

namespace {

const std::string kHash = "0123456789abcdef0123456789abcdef";

struct CredentialCase {
    const char* name;
    std::optional<std::string> login;
    std::optional<std::string> hash;
    std::vector<std::string> named;  // settings the error names; empty: accepted
};

}  // namespace

TEST(BotCredentials, AcceptsOnlyBothSettingsWithAHexHash) {
    const std::vector<CredentialCase> cases = {
        {"both", "b0t-login", kHash, {}},
        {"no login", std::nullopt, kHash, {kBotLoginSetting}},
        {"empty login", "", kHash, {kBotLoginSetting}},
        {"no hash", "b0t-login", std::nullopt, {kBotPasswordHashSetting}},
        {"neither", std::nullopt, std::nullopt, {kBotLoginSetting, kBotPasswordHashSetting}},
        {"upper-case hash", "b0t-login", "0123456789ABCDEF0123456789ABCDEF", {kBotPasswordHashSetting}},
        {"short hash", "b0t-login", kHash.substr(1), {kBotPasswordHashSetting}},
        {"not hex", "b0t-login", "g" + kHash.substr(1), {kBotPasswordHashSetting}},
        // The password itself in place of its hash.
        {"plain password", "b0t-login", "hunter2", {kBotPasswordHashSetting}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.named.empty()) {
            BotCredentials credentials = bot_credentials(c.login, c.hash);
            EXPECT_EQ(credentials.loginname, *c.login);
            EXPECT_EQ(credentials.password_hash, *c.hash);
            continue;
        }
        // Reaching the line after the call means that bad credentials got through, which is
        // recorded as a failure; when both settings are missing, one error has to name both.
        try {
            bot_credentials(c.login, c.hash);
            ADD_FAILURE() << "accepted";
        } catch (const GrumvaleException& e) {
            const std::string text = e.what();
            for (const auto& name : c.named) EXPECT_NE(text.find(name), std::string::npos) << text;
            // The values are secrets: the error names the settings, never what they hold.
            for (const auto& value : {c.login, c.hash}) {
                // An empty value is skipped because find("") matches at position 0 in any text and
                // would look like a leak.
                if (value && !value->empty()) {
                    EXPECT_EQ(text.find(*value), std::string::npos) << text;
                }
            }
        }
    }
}

TEST(BotCredentials, UserAgentCarriesTheScriptPathAsGiven) {
    // The path holds "..", a space and a leading "./" to show that it is neither normalised nor
    // escaped.
    EXPECT_EQ(bot_user_agent("./bots/../my bot.lua"),
              "grumvale/3.9-prebeta-duzavozu (linux) BotScript/0.1 (./bots/../my bot.lua)");
}
