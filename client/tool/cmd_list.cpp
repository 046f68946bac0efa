// `list` and `get`: the entries of the table, by Get. Get runs nothing on the device, so listing
// is always safe.
#include <iostream>
#include <memory>

#include "tool.h"

namespace {

using namespace vartap::tool;

// Get answers INVALID when its reply would not fit a packet: the name is too long for the reply
// with this tag. Not "check the name": a Get names no entry.
std::string GetHint(const Context &context) {
    return context.globals().tag ? "the entry's name may be too long for a reply with tag '" +
                                       vartap::EscapeText(*context.globals().tag) +
                                       "' (a shorter --tag leaves more room)"
                                 : "the entry's name may be too long to fit in a reply";
}

std::string Padded(std::string text, size_t width) {
    // Width in characters: UTF-8 continuation bytes take no column.
    size_t columns = 0;
    for (unsigned char c : text)
        columns += (c & 0xC0u) != 0x80u ? 1 : 0;
    if (columns < width) text.append(width - columns, ' ');
    return text;
}

void PrintEntry(Context &context, int index, const vartap::Reply &reply) {
    nlohmann::json object;
    object["index"] = index;
    Put(object, "name", reply.name);
    object["code"] = reply.code;
    context.out().Result(object, Padded(std::to_string(index), 6) + " " +
                                     Padded(vartap::EscapeText(reply.name), 33) + " " +
                                     std::to_string(reply.code));
}

const bool listRegistered = RegisterCommand(
    {"list", "", "every entry: index, name and code (Get 0, 1, 2, ... to the end)", OnSignal::Fail,
     [](Parameters &) {
         return [](Context &context) {
             // The header comes with the first row (or the end of an empty table), so an error
             // before any row is the only thing printed.
             bool headed = false;
             auto heading = [&] {
                 if (!headed)
                     context.out().Heading("INDEX  NAME                              CODE");
                 headed = true;
             };
             int status = kOk;
             context.device().List([&](const vartap::ListedRow &row) {
                 const std::string what = "Get " + std::to_string(row.index);
                 try {
                     const vartap::Reply entry = context.Check(row.reply, what, GetHint(context));
                     heading();
                     PrintEntry(context, row.index, entry);
                 } catch (const Failure &failure) {
                     // A row the device cannot answer (its reply would not fit, say) is reported
                     // and the rest still listed; a device that stopped answering, or answers
                     // what cannot be trusted, ends the listing.
                     if (!row.IsRefused()) throw;
                     if (status == kOk) status = failure.status;
                     if (context.out().json()) {
                         nlohmann::json object;
                         object["index"] = row.index;
                         object["error"] = failure.message;
                         object["status"] = failure.status;
                         std::cerr << Dump(object) << "\n";
                     } else {
                         std::cerr << "vartap: row " << row.index << ": " << failure.message
                                   << "\n";
                     }
                 }
                 return true;
             });
             heading();
             return status;
         };
     },
     "a row the device refuses (INVALID, E) is reported on standard error and the rest "
     "still listed, with status 1; no answer or a corrupted reply ends the listing"});

const bool getRegistered = RegisterCommand(
    {"get", "INDEX", "the entry at INDEX (0 to 32767)", OnSignal::Fail, [](Parameters &app) {
         auto index = std::make_shared<int>(0);
         app.Add("INDEX", *index, "the entry's index").Required().Whole(0, 32767);
         return [index](Context &context) {
             const auto reply = context.device().Get(*index);
             PrintEntry(context, *index,
                        context.Check(reply, "Get " + std::to_string(*index), GetHint(context)));
             return kOk;
         };
     }});

} // namespace
