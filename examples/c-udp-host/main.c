/* A vartap device over UDP, in C11 with POSIX sockets: every datagram is one request, answered in
 * place by ProcessPacket and sent back to its sender.
 *
 *     c-udp-host [PORT]     serve 127.0.0.1, port PORT (default 10000; 0 picks a free one)
 *
 * It binds the loopback address only, so that no other machine can change its variables. */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vartap/rows.h>

static bool enabled = true;
static int8_t trim = -3;
static int16_t offset = 1200;
static int32_t count = 42;
static char label[17] = "hello";
static const char version[] = "c-udp-1.0";
static int32_t requests; /* requests answered, for the peer to read but never to write */

static void Reset(void) { count = 0; }
static const char *Greeting(void) { return "hello from C"; }

static const VariableEntry table[] = {
    VARTAP_ROW("enabled", enabled, 1),
    VARTAP_ROW("trim", trim, 1),
    VARTAP_ROW("offset", offset, 1),
    VARTAP_ROW("count", count, 1),
    VARTAP_ROW("label", label, 1),
    VARTAP_ACTION_ROW("reset", Reset, 2),
    VARTAP_TEXT_ROW("greeting", Greeting, 0),
    VARTAP_READ_ONLY_ROW("requests", requests, 0),
    VARTAP_READ_ONLY_ROW("version", version, 0),
    VARTAP_END_OF_TABLE,
};

int main(int argc, char **argv) {
    long port = 10000;
    char *end = NULL;
    if (argc > 2 || (argc == 2 && ((port = strtol(argv[1], &end, 10)) < 0 || port > 65535 ||
                                   *end != '\0' || end == argv[1]))) {
        fprintf(stderr, "usage: c-udp-host [PORT]   (0 to 65535, default 10000)\n");
        return 2;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, (struct sockaddr *)&address, sizeof address) != 0 ||
        getsockname(fd, (struct sockaddr *)&address, &length) != 0) {
        perror("c-udp-host: cannot bind the socket");
        return 1;
    }
    printf("c-udp-host: serving UDP on 127.0.0.1 port %u\n", (unsigned)ntohs(address.sin_port));
    fflush(stdout);
    for (;;) {
        /* One byte more than the packet holds: a datagram that fills it is too long, and dropped.
         */
        char datagram[VARTAP_PACKET_SIZE + 1];
        struct sockaddr_in sender;
        socklen_t senderLength = sizeof sender;
        const ssize_t received =
            recvfrom(fd, datagram, sizeof datagram, 0, (struct sockaddr *)&sender, &senderLength);
        if (received < 0) {
            perror("c-udp-host: receive failed");
            return 1;
        }
        if (received == 0 || received > VARTAP_PACKET_SIZE) {
            continue;
        }
        PacketContext packet;
        for (ssize_t i = 0; i < received; ++i) {
            packet.data[i] = datagram[i];
        }
        ++requests;
        const uint16_t reply = ProcessPacket(table, &packet, (uint16_t)received);
        sendto(fd, packet.data, reply, 0, (struct sockaddr *)&sender, senderLength);
    }
}
