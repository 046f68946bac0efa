// `list` and `get`: the entries of the table, by Get, and what the device says of each (D). Neither
// runs anything on the device, so listing is always safe.
#include <iostream>
#include <memory>

#include "tool.h"
#include "vartap/engine.h"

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

// What may be done with an entry: "rw" (Read and Write), "r" (Read only), "call" (a Read runs
// it), "?" (the device does not say).
const char *Access(vartap::EntryKind kind) {
    switch (kind) {
    case vartap::EntryKind::Variable:
        return "rw";
    case vartap::EntryKind::ReadOnly:
        return "r";
    case vartap::EntryKind::Function:
    case vartap::EntryKind::TextFunction:
        return "call";
    default:
        return "?";
    }
}

void PrintDescribed(Context &context, const vartap::EntryDescription &entry) {
    const vartap::EntryProfile *profile = context.ProfileOf(entry.name);
    const std::string unit = profile ? profile->unit : "";
    nlohmann::json object;
    object["index"] = entry.index;
    Put(object, "name", entry.name);
    object["code"] = entry.code;
    object["kind"] = vartap::KindName(entry.kind);
    object["type"] = vartap::TypeName(entry.type);
    object["access"] = Access(entry.kind);
    if (entry.type == VarString) object["length"] = entry.maxLength;
    Put(object, "unit", unit);
    std::string type = vartap::TypeName(entry.type);
    if (entry.type == VarString) type += "[" + std::to_string(entry.maxLength) + "]";
    context.out().Result(object, Padded(std::to_string(entry.index), 6) + " " +
                                     Padded(vartap::EscapeText(entry.name), 33) + " " +
                                     Padded(std::to_string(entry.code), 5) + " " +
                                     Padded(type.empty() ? "?" : type, 11) + " " +
                                     Padded(Access(entry.kind), 7) + " " +
                                     Padded(unit.empty() ? "-" : vartap::EscapeText(unit), 9) +
                                     " " + vartap::KindName(entry.kind));
}

const bool listRegistered = RegisterCommand(
    {"list", "", "every entry: index, name, code, type, access, unit and kind (Get and D)",
     OnSignal::Fail,
     [](Parameters &) {
         return [](Context &context) {
             int status = kOk;
             const vartap::DeviceDescription &description =
                 context.Description([&](const vartap::ListedRow &row) {
                     if (row.IsEntry()) return;
                     const std::string what = "Get " + std::to_string(row.index);
                     try {
                         context.Check(row.reply, what, GetHint(context));
                         throw Failure{kCorrupt, "unexpected reply to " + what + ": \"" +
                                                     vartap::EscapeText(row.reply->bytes) + "\""};
                     } catch (const Failure &failure) {
                         // A row the device cannot answer (its reply would not fit, say) is
                         // reported and the rest still listed; a device that stopped answering,
                         // or answers what cannot be trusted, ends the listing.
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
                 });
             context.out().Heading("INDEX  NAME                              CODE  TYPE        "
                                   "ACCESS  UNIT      KIND");
             for (const vartap::EntryDescription &entry : description.entries)
                 PrintDescribed(context, entry);
             return status;
         };
     },
     "a row the device refuses (INVALID, E) is reported on standard error and the rest "
     "still listed, with status 1; no answer or a corrupted reply ends the listing. ACCESS: rw "
     "(read and write), r (read only), call (a Read runs it), ? (the device does not describe "
     "its entries)"});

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

namespace {

const bool describeRegistered = RegisterCommand(
    {"describe", "", "a profile of the device (JSON): each entry's kind and type, the rest to edit",
     OnSignal::Fail,
     [](Parameters &) {
         return [](Context &context) {
             const vartap::DeviceDescription &description = context.Description();
             const vartap::Profile *keep = nullptr;
             vartap::Profile kept;
             if (context.HasProfile()) {
                 // What --profile says of the entries the device still has is kept.
                 for (const vartap::EntryDescription &entry : description.entries)
                     if (const vartap::EntryProfile *profile = context.ProfileOf(entry.name))
                         kept.entries.push_back(*profile);
                 keep = &kept;
             }
             context.out().Document(vartap::FormatProfile(description, context.Where(), keep));
             return kOk;
         };
     },
     "`vartap describe > device.json` writes a profile to fill in (units, scale and offset, "
     "minimum and maximum, labels, description, group; docs/profiles.md); with --profile FILE "
     "what FILE says of the entries the device has is kept"});

} // namespace
