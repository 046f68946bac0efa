// Strict JSON for the files a user hands the tools (parameter files, the exporter's and the
// bridge's configurations): UTF-8 only with no lone surrogate, finite numbers, no key twice in one
// object, lists and objects at most kMaxJsonDepth deep. It uses nlohmann-json, so only code built
// with nlohmann-json includes this header.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace vartap {

constexpr size_t kMaxJsonDepth = 64;

// what() is one line that starts with the `where` given to ParseStrictJson.
class JsonFileError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The document in `text`. `where` names it in messages (a file's escaped path): "WHERE is not
// JSON: REASON", "WHERE nests lists and objects deeper than 64", "WHERE: the key "K" is given
// twice". Throws JsonFileError.
nlohmann::json ParseStrictJson(const std::string &text, const std::string &where);

// Device text into a JSON object: valid UTF-8 as `key` with the same characters; anything else as
// `key` + "_hex", lower-case hex of its bytes (Hex).
void PutDeviceText(nlohmann::json &object, const std::string &key, const std::string &bytes);

} // namespace vartap
