#pragma once
// What the rest of the program reads from the game's JSON API and from a few plain game pages: the
// character record of the session's API status, status and inventory members for scripts, item
// descriptions, player ids, and the raw requests that fetch a game path without the page scripts.
//
// Every request goes through the context's game request (getpage) and every status read through its
// status function, so these run against whatever page source the context was built with.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Context.h"

namespace grumvale {

// The logged-in character as the API status describes it.
struct ApiInfo {
    std::string character_name;
    std::int64_t turns_played = 0;
    std::int64_t ascension_number = 0;  // "ascensions" + 1: the run in progress, counting from 1
    std::int64_t days_this_run = 0;
    std::string pwd_token;  // the "pwd" value forms and requests to the game carry
    bool operator==(const ApiInfo&) const = default;
};

// The status object a slot receives, once its load has finished; a failure is printed as
// "statusfunc exception: <display text>" and raised again.
Json read_status(const StatusSlot& slot);
// The session's current API status object; waits for a pending load and raises its failure.
Json get_api_status(const RefType& ref);
ApiInfo get_api_info(const RefType& ref);
// Reads the "status" member. InternalError "Error parsing API text <key>" or
// "Error parsing API number <key>" for the first field that is missing or of the wrong kind.
ApiInfo parse_api_info(const Json& status);
// The "status" member as it is.
Json get_status_object(const RefType& ref);
// (item id, count) of the "inventory" member, in member order.
std::vector<std::pair<std::int64_t, std::int64_t>> read_inventory_counts(const RefType& ref);

// Form POST of the fields to the game path (with query), queuing a status reload behind it; waits and
// gives the body. The reply must come from the requested path (queries are not compared):
// NotLoggedInException for "/login.php" and "/maint.php", otherwise UrlMismatchException.
std::string raw_get(const std::string& path, const Params& fields, const RefType& ref);
// Queues a GET of the game path without status reload, finished on a thread of its own
// ("HTTP:mv_val", or here when none can be started); the returned action waits for it, checks the
// path as raw_get does and gives the body.
std::function<std::string()> start_raw_get(const std::string& path, const RefType& ref);
std::string raw_get_text(const std::string& path, const RefType& ref);

// Queues the item request; the action waits and decodes the reply as any JSON value
// (ApiPageException with the decoder's message otherwise).
std::function<Json()> get_item_api(std::int64_t item_id, const RefType& ref);
// The game id of a player by the "/whois" reply: present only when it holds exactly one player link.
std::optional<std::int64_t> lookup_player_id(const std::string& player_name, const RefType& ref);

}  // namespace grumvale
