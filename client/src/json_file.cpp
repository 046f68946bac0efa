// Strict JSON: the parser's own rules, no key twice, bounded depth, one-line messages.
#include <algorithm>
#include <set>
#include <vector>

#include "vartap/client.h"
#include "vartap/json_file.h"

namespace vartap {

nlohmann::json ParseStrictJson(const std::string &text, const std::string &where) {
    using nlohmann::json;
    // The parser reads UTF-8 only, refuses a lone surrogate and a number out of range; the
    // callback adds the rest.
    std::vector<std::set<std::string>> keys; // of each object open
    size_t depth = 0;
    const json::parser_callback_t check = [&](int, json::parse_event_t event, json &parsed) {
        switch (event) {
        case json::parse_event_t::object_start:
            keys.emplace_back();
            [[fallthrough]];
        case json::parse_event_t::array_start:
            if (++depth > kMaxJsonDepth)
                throw JsonFileError(where + " nests lists and objects deeper than " +
                                    std::to_string(kMaxJsonDepth));
            break;
        case json::parse_event_t::object_end:
            keys.pop_back();
            [[fallthrough]];
        case json::parse_event_t::array_end:
            --depth;
            break;
        case json::parse_event_t::key:
            if (!keys.back().insert(parsed.get<std::string>()).second)
                throw JsonFileError(where + ": the key \"" + EscapeText(parsed.get<std::string>()) +
                                    "\" is given twice");
            break;
        default:
            break;
        }
        return true;
    };
    try {
        return json::parse(text, check);
    } catch (const json::exception &error) { // a syntax error, a number out of range
        std::string reason = error.what();
        std::replace(reason.begin(), reason.end(), '\n', ' ');
        // Without the library's "[json.exception.parse_error.101] " before the reason.
        if (reason.rfind("[json.exception.", 0) == 0 && reason.find("] ") != std::string::npos)
            reason.erase(0, reason.find("] ") + 2);
        throw JsonFileError(where + " is not JSON: " + reason);
    }
}

void PutDeviceText(nlohmann::json &object, const std::string &key, const std::string &bytes) {
    if (IsUtf8(bytes))
        object[key] = bytes;
    else
        object[key + "_hex"] = Hex(bytes);
}

} // namespace vartap
