#pragma once
// Per-character state: the named state sets scripts read and write, their state database, their copy
// on the game server and the chat state files.
#include <cstdint>
#include <map>
#include <string>

#include "Brask/UtilTypes.h"

namespace grumvale {

// A state set: text names to text values in name order (character-code order).
using StateSet = std::map<std::string, std::string>;

// The moment of play a loaded state belongs to; any change makes the loaded sets stale.
struct StateIdentity {
    std::string character_name;
    std::int64_t ascension_number = 0;
    std::int64_t days_this_run = 0;
    std::string session_id;
    bool operator==(const StateIdentity&) const = default;
};

// The in-memory sets, in this order; fight values live in the day set under "fight." names.
struct StateSets {
    StateSet request;
    StateSet session;
    StateSet character;
    StateSet ascension;
    StateSet day;
    bool operator==(const StateSets&) const = default;
};

// The session's loaded state: held whole in SessionDataType::loaded_state.
struct LoadedState {
    StateIdentity identity;
    StateSets sets;
};

}  // namespace grumvale
