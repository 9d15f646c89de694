// The JSON value type of the whole program.
#pragma once

#include <nlohmann/json.hpp>

namespace vardeen {

// Settings and records that cross units are JSON-like maps that keep the
// order of their keys, so they save to config.json and answer as JSON as is.
using Json = nlohmann::ordered_json;

}  // namespace vardeen
