// Builds a Read request with the installed client library and answers it with the installed engine.
#include <cstring>
#include <vartap/client.h>
#include <vartap/engine.h>

int main() {
    const std::string request = vartap::BuildRequest("1", {"R", "A"});
    int32_t a = 5;
    const VariableEntry table[] = {{"A", &a, VarInt32, 4, 0}, {nullptr, nullptr, 0, 0, 0}};
    PacketContext packet{};
    std::memcpy(packet.data, request.data(), request.size());
    const uint16_t length = ProcessPacket(table, &packet, static_cast<uint16_t>(request.size()));
    return std::string(packet.data, length) == std::string("1\0V\0"
                                                           "5\0-5444\n",
                                                           12)
               ? 0
               : 1;
}
