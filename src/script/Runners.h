#pragma once
// The runners of the proxy's script files: each names its file and kind, fills the argument table
// from the request, runs it through the instance cache and checks the shape of the results. Script
// failures come back as ScriptFailure values, never as exceptions; an unreadable script file is a
// ScriptFailure too, except for the bot script, whose runner raises it.
#include <string>
#include <utility>
#include <variant>

#include "base/Context.h"
#include "script/Instances.h"

namespace grumvale::lua {

inline constexpr const char* kProcessPageScript = "scripts/process-page.lua";
inline constexpr const char* kPrinterScript = "scripts/printer.lua";
inline constexpr const char* kAutomateScript = "scripts/automate.lua";
inline constexpr const char* kInterceptScript = "scripts/intercept.lua";
inline constexpr const char* kChatScript = "scripts/chat.lua";
inline constexpr const char* kSendchatScript = "scripts/sendchat.lua";
inline constexpr const char* kSentchatScript = "scripts/sentchat.lua";

// New bytes, or the failure.
using ScriptText = std::variant<ScriptFailure, std::string>;
// (page bytes, URI) of the intercept script, or the failure.
using InterceptResult = std::variant<ScriptFailure, std::pair<std::string, Uri>>;

ScriptText run_process_page_script(const RefType& ref, const Uri& request_uri, const Uri& page_uri,
                                   const std::string& page, const Params& params);
ScriptText run_printer_script(const RefType& ref, const Uri& request_uri, const Uri& page_uri, const std::string& page,
                              const Params& params);
ScriptText run_automate_script(const RefType& ref, const Uri& request_uri, const Uri& page_uri,
                               const std::string& page, const Params& params);
ScriptText run_chat_script(const RefType& ref, const Uri& request_uri, const Uri& reply_uri, const std::string& reply,
                           const Params& params);
ScriptText run_sendchat_script(const RefType& ref, const Uri& request_uri, const Params& params);
// The outcome is dropped (a failure has been printed already).
void run_sentchat_script(const RefType& ref, const std::string& reply);
// request_type is "POST" when the browser's request carries form parameters, else "GET".
InterceptResult run_intercept_script(const RefType& ref, const Uri& request_uri, const Params& params,
                                     const std::string& request_type);
// Runs the bot script as an INTERCEPT script; its outcome is dropped. Raises ScriptReadError when the
// file cannot be read.
void run_bot_script(const RefType& ref, const std::string& script_path);

}  // namespace grumvale::lua
