// The JSON value type of the whole program.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace vardeen {

// Settings and records that cross units are JSON-like maps that keep the
// order of their keys, so they save to config.json and answer as JSON as is.
using Json = nlohmann::ordered_json;

// A Danish text for a failure of the JSON library that holds nothing of the
// data: the library's own texts are English and quote what they read
// ("last read: '...'"), which may be a password. A parse failure gives
// "ugyldig JSON ved tegn {n}" with the library's byte position.
inline std::string json_error_text(const Json::exception& e) {
  if (auto* p = dynamic_cast<const Json::parse_error*>(&e))
    return "ugyldig JSON ved tegn " + std::to_string(p->byte);
  if (dynamic_cast<const Json::type_error*>(&e)) return "en JSON-værdi har en forkert type";
  if (dynamic_cast<const Json::out_of_range*>(&e)) return "en JSON-værdi mangler eller er uden for området";
  return "fejl i JSON-data";
}

}  // namespace vardeen
