#pragma once
// The plain value types every layer speaks: the clock, JSON values, form parameters and header lists.
// Kept apart from the request context so that the display forms, the JSON policy and the wire layer
// need neither the context nor the whole JSON library.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace grumvale {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;
using FormPairs = std::vector<std::pair<std::string, std::string>>;
using Params = FormPairs;                   // (name, value) pairs in order
using MaybeParams = std::optional<Params>;  // form parameters, absent for a GET
using HeaderList = std::vector<std::pair<std::string, std::string>>;

}  // namespace grumvale
