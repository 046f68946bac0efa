// The command table as main sees it; commands use tool.h only.
#pragma once

#include <vector>

#include "tool.h"

namespace vartap::tool {

// Every command registered, in the order of registration (which is no order at all).
std::vector<Command> &Table();

// The table's order: the commands as `vartap --help` lists them, one line each. A command built
// without its part (ui, export, bridge) is left out; one missing here comes last.
inline const char *const kCommandOrder[] = {
    "list",     //
    "describe", //
    "get",      //
    "read",     //
    "write",    //
    "call",     //
    "watch",    //
    "capture",  //
    "raw",      //
    "save",     //
    "diff",     //
    "apply",    //
    "checksum", //
    "ui",       //
    "export",   //
    "bridge",   //
};

} // namespace vartap::tool
