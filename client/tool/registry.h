// The command table as main sees it; commands use tool.h only.
#pragma once

#include <vector>

#include "tool.h"

namespace vartap::tool {

std::vector<Command> &Table();
// Checks a --udp value without opening anything.
CLI::Validator UdpAddressCheck();

} // namespace vartap::tool
