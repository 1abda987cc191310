/*
 * Turns the game's JSON status and a few fetched pages into typed values, raising an exception
 * when a reply has the wrong shape or comes from the wrong page. Status reads wait on the
 * context's shared status slot and then pick fields out of a private copy, so they queue no
 * request themselves. Raw requests go through the context's fetch functions and hand over a body
 * once the reply's path has been checked. The player lookup needs both: it takes the token from
 * the status first, then sends it with a chat command.
 */
#include "game/Api.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "base/Console.h"
#include "base/Json.h"
#include "base/Masking.h"
#include "base/Util.h"
#include "base/WorkerPool.h"

namespace grumvale {

namespace {

std::string text_field(const Json& status, const char* key) {
    auto it = status.find(key);
    if (it == status.end() || !it->is_string()) throw InternalError(std::string("Error parsing API text ") + key);
    return it->get<std::string>();
}

// Accepts a JSON number or a string holding one, so 12 and "12" both give 12. A missing key,
// another kind, or text such as "12a" falls through to the single throw at the end.
std::int64_t number_field(const Json& status, const char* key) {
    auto it = status.find(key);
    if (it != status.end()) {
        if (it->is_number()) {
            if (auto n = json_integer(*it)) return *n;
        } else if (it->is_string()) {
            if (auto n = read_maybe_integer(it->get<std::string>())) return *n;
        }
    }
    throw InternalError(std::string("Error parsing API number ") + key);
}

// The reply of a raw request must come from the path that was asked for.
std::string checked_body(const std::string& requested_text, const Uri& requested, const PageTriple& reply) {
    if (reply.uri.path == requested.path) return reply.body;
    if (reply.uri.path == "/login.php" || reply.uri.path == "/maint.php") throw NotLoggedInException();
    console_line("got uri: " + masked_display(reply.uri) + " when raw-getting " + requested_text);
    throw UrlMismatchException(requested_text, reply.uri);
}

}  // namespace

Json read_status(const StatusSlot& slot) {
    StatusOutcome outcome = slot->read();
    if (!outcome.ok()) {
        console_line("statusfunc exception: " + display_exception(outcome.error()));
        std::rethrow_exception(outcome.error());
    }
    return *outcome.value();
}

Json get_api_status(const RefType& ref) { return read_status(ref_statusfunc(ref)); }

ApiInfo get_api_info(const RefType& ref) { return parse_api_info(get_api_status(ref)); }

ApiInfo parse_api_info(const Json& api_status) {
    if (!api_status.is_object()) throw InternalError("API status is not a JSON object");
    auto it = api_status.find("status");
    if (it == api_status.end() || !it->is_object()) throw InternalError("API status without a \"status\" object");
    const Json& status = *it;
    ApiInfo info;
    info.character_name = text_field(status, "name");
    info.turns_played = number_field(status, "turnsplayed");
    std::int64_t ascensions = number_field(status, "ascensions");
    // Adding 1 to the largest 64-bit value would be signed overflow, which is undefined, so that
    // value is refused first. Otherwise 0 ascensions gives run 1.
    if (ascensions == std::numeric_limits<std::int64_t>::max()) throw InternalError("Error parsing API number ascensions");
    info.ascension_number = ascensions + 1;
    info.days_this_run = number_field(status, "daysthisrun");
    info.pwd_token = text_field(status, "pwd");
    return info;
}

Json get_status_object(const RefType& ref) {
    Json api_status = get_api_status(ref);
    // The member may be of any JSON kind here, unlike in parse_api_info. The check must come
    // before the lookup below, because operator[] on a non-const object would insert a null for a
    // missing key.
    if (!api_status.is_object() || !api_status.contains("status"))
        throw InternalError("API status without a \"status\" member");
    return api_status["status"];
}

std::vector<std::pair<std::int64_t, std::int64_t>> read_inventory_counts(const RefType& ref) {
    Json api_status = get_api_status(ref);
    if (!api_status.is_object()) throw InternalError("API status is not a JSON object");
    auto inventory = api_status.find("inventory");
    if (inventory == api_status.end() || !inventory->is_object())
        throw InternalError("API status without an \"inventory\" object");
    std::vector<std::pair<std::int64_t, std::int64_t>> counts;
    counts.reserve(inventory->size());
    for (auto it = inventory->begin(); it != inventory->end(); ++it) {
        // JSON keys are text, so an entry "194": "3" becomes the pair (194, 3). One unreadable id
        // or count fails the whole read; no entry is skipped.
        std::int64_t id = read_e_integer(it.key());
        const Json& value = it.value();
        std::int64_t count = 0;
        if (value.is_number()) {
            auto n = json_integer(value);
            if (!n) throw InternalError("Error parsing API number " + it.key());
            count = *n;
        } else if (value.is_string()) {
            count = read_e_integer(value.get<std::string>());
        } else {
            throw InternalError("Error parsing API number " + it.key());
        }
        counts.emplace_back(id, count);
    }
    return counts;
}

std::string raw_get(const std::string& path, const Params& fields, const RefType& ref) {
    Uri uri = mkuri(path);
    // The fields are wrapped even when the list is empty, so the request still carries a form.
    return checked_body(path, uri, ref_fetchpage(ref, uri, MaybeParams(fields), true).page);
}

std::function<std::string()> start_raw_get(const std::string& path, const RefType& ref) {
    Uri uri = mkuri(path);
    // Queued here, in order with the caller's other requests; nobody need wait for it, so it is
    // finished on a thread of its own.
    auto fetched = finish_in_background("HTTP:mv_val", ref_queue_fetch(ref, uri, std::nullopt, false));
    // Holds copies of the path and URI and shares the result box, so it may outlive this call. A
    // failed fetch or a wrong path surfaces when the action is called, not when the request is
    // queued.
    return [path, uri, fetched] { return checked_body(path, uri, fetched->read().get().page); };
}

std::string raw_get_text(const std::string& path, const RefType& ref) {
    Uri uri = mkuri(path);
    return checked_body(path, uri, ref_fetchpage(ref, uri, std::nullopt, false).page);
}

std::function<Json()> get_item_api(std::int64_t item_id, const RefType& ref) {
    std::string path = "/api.php?what=item&" + client_tag() + "&format=json&id=" +
                       std::to_string(item_id);
    auto body = start_raw_get(path, ref);
    return [body = std::move(body)]() {
        // Kept outside the try: a failed fetch keeps its own exception type, and only undecodable
        // text becomes ApiPageException.
        std::string text = body();
        try {
            return parse_json(text);
        } catch (const JsonParseError& e) {
            throw ApiPageException(e.what());
        }
    };
}

std::optional<std::int64_t> lookup_player_id(const std::string& player_name, const RefType& ref) {
    ApiInfo info = get_api_info(ref);
    // Encoding keeps a space or "&" in the player name inside the "graf" value instead of starting
    // another field.
    std::string path = "/submitnewchat.php?" + form_encode_pairs({{"pwd", info.pwd_token}, {"graf", "/whois " + player_name}});
    std::string reply = raw_get_text(path, ref);
    auto matches = regex_groups("<a target=mainpane href=\"showplayer.php\\?who=([0-9]+)\">", reply);
    // No link means no such player was shown, and two or more are ambiguous; both give nothing. So
    // does an id too large for 64 bits, through the reader below.
    if (matches.size() != 1 || matches[0].size() != 1) return std::nullopt;
    return read_maybe_integer(matches[0][0]);
}

}  // namespace grumvale
