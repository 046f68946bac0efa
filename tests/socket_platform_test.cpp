// The socket platform layer's reading of send failures: which codes blame the datagram's sender
// address (the server skips the answer and goes on) and which blame the socket or the machine
// (the server stops). The codes are written as numbers, as each platform documents them, so a
// mix-up of the two platforms' names or a code dropped from the list fails here.
#include <gtest/gtest.h>

#include <string>

#include "socket_platform.h"

namespace {

struct SendFailure {
    const char *name;
    int code;
    bool senderAddress;
};

const SendFailure kPosix[] = {
    {"EINVAL (source port 0)", 22, true},
    {"EACCES (broadcast source)", 13, true},
    {"ENETUNREACH (multicast source)", 101, true},
    {"EHOSTUNREACH", 113, true},
    {"EADDRNOTAVAIL", 99, true},
    {"EPERM (a firewall rule)", 1, true},
    {"EBADF", 9, false},
    {"ENOTSOCK", 88, false},
    {"ENOMEM", 12, false},
    {"ENOBUFS", 105, false},
    {"EFAULT", 14, false},
    {"EMSGSIZE", 90, false},
    {"EIO", 5, false},
    {"no error", 0, false},
};

const SendFailure kWindows[] = {
    {"WSAEADDRNOTAVAIL (destination port 0)", 10049, true},
    {"WSAEINVAL", 10022, true},
    {"WSAEACCES (broadcast source)", 10013, true},
    {"WSAENETUNREACH (multicast source)", 10051, true},
    {"WSAEHOSTUNREACH", 10065, true},
    {"WSAENOTSOCK", 10038, false},
    {"WSAENOBUFS", 10055, false},
    {"WSANOTINITIALISED", 10093, false},
    {"WSAENETDOWN", 10050, false},
    {"WSAEFAULT", 10014, false},
    {"WSAEMSGSIZE", 10040, false},
    {"WSAEINTR", 10004, false},
    {"no error", 0, false},
};

template <size_t N> void CheckTable(const SendFailure (&table)[N]) {
    for (const SendFailure &failure : table) {
        EXPECT_EQ(platform::IsSenderAddressError(failure.code), failure.senderAddress)
            << failure.name << " (" << failure.code << ")";
    }
}

TEST(SocketPlatform, SendFailuresOfThisPlatformAreToldApart) {
    const std::string name = platform::kName;
    ASSERT_TRUE(name == "posix" || name == "windows") << name;
    if (name == "windows") {
        CheckTable(kWindows);
    } else {
        CheckTable(kPosix);
    }
}

} // namespace
