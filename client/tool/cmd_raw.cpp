// `raw` (one request of any fields) and `checksum` (the wire checksum of a text, no device).
#include <memory>

#include "tool.h"

namespace {

using namespace vartap::tool;

// Gives 0 to 15 for a hex digit of either case and -1 for other characters, so Unescape has to
// test for a negative result before it combines two digits.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// \0, \n, \\ and \xHH stand for those bytes; any other backslash stays as it is.
std::string Unescape(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash in the last position has nothing to escape and is copied, which also keeps
        // text[i + 1] below inside the string.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[i + 1];
        if (c == '0') {
            out += '\0';
        } else if (c == 'n') {
            out += '\n';
        } else if (c == '\\') {
            // Both digits must exist and be valid, or the backslash and the x are copied and what
            // follows is read as ordinary text. \x41 gives 4 * 16 + 1 = 65, the letter A.
            out += '\\';
        } else if (c == 'x' && i + 3 < text.size() && HexDigit(text[i + 2]) >= 0 &&
                   HexDigit(text[i + 3]) >= 0) {
            out += static_cast<char>(HexDigit(text[i + 2]) * 16 + HexDigit(text[i + 3]));
            // Skips the two digits; the shared ++i below skips the escape letter and the loop's
            // own step the backslash, four characters in all.
            i += 2;
        } else {
            out += '\\';
            out += c;
        }
        ++i;
    }
    return out;
}

const bool rawRegistered = RegisterCommand(
    {"raw", "FIELD...",
     "send the tag and 1 to 4 FIELDs as one request and print the reply, escaped", OnSignal::Fail,
     [](Parameters &app) {
         // Shared with the lambda returned below, because the parameter is bound to this vector
         // and the setup function has returned by the time the command runs.
         auto fields = std::make_shared<std::vector<std::string>>();
         app.Add("FIELD", *fields, "fields after the tag").Required().Expected(1, 4);
         return [fields](Context &context) {
             const auto reply = context.device().Request(*fields, true);
             // Without a reply there is nothing to print, and the lines below dereference it. A
             // reply that did arrive is printed first and checked afterwards, so one that Check
             // rejects is still shown.
             if (!reply) context.Check(reply, "the request");
             nlohmann::json object;
             Put(object, "reply", reply->bytes);
             object["kind"] = vartap::KindName(reply->kind);
             context.out().Result(object, vartap::EscapeText(reply->bytes));
             context.Check(reply, "the request");
             return kOk;
         };
     },
     "(use -- before fields that start with -)"});

const bool checksumRegistered = RegisterCommand(
    {"checksum", "TEXT",
     "the checksum of TEXT, signed as on the wire (\\0, \\n, \\\\ and \\xHH in TEXT stand for "
     "those bytes); needs no device",
     OnSignal::Fail, [](Parameters &app) {
         auto text = std::make_shared<std::string>();
         app.Add("TEXT", *text, "the bytes").Required();
         return [text](Context &context) {
             const std::string bytes = Unescape(*text);
             // The limit applies to the bytes after unescaping: \x41 counts as one, not four.
             if (bytes.size() > 65535) {
                 throw Failure{kUsage, "the text is longer than 65535 bytes"};
             }
             const int16_t sum = vartap::WireChecksum(bytes);
             nlohmann::json object;
             Put(object, "text", bytes);
             object["checksum"] = sum;
             // The same 16 bits read without a sign: a checksum of -2 is shown here as 65534.
             object["unsigned"] = static_cast<uint16_t>(sum);
             context.out().Result(object, std::to_string(sum));
             return kOk;
         };
     }});

} // namespace
