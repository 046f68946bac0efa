/* A vartap device on a serial line, in C11 with POSIX terminals: every received byte goes to
 * FeedByte, and each reply goes back byte by byte from NextReplyByte.
 *
 *     c-serial-host DEVICE    serve a serial line (raw, 115200 baud, 8N1)
 *     c-serial-host --pty     serve a new pseudo-terminal, whose path it prints
 */
#define _XOPEN_SOURCE 600
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <vartap/rows.h>

static bool enabled = true;
static int8_t trim = -3;
static int16_t offset = 1200;
static int32_t count = 42;
static char label[17] = "hello";
static const char version[] = "c-serial-1.0";
static int32_t bytes; /* bytes received, for the peer to read but never to write */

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
    VARTAP_READ_ONLY_ROW("bytes", bytes, 0),
    VARTAP_READ_ONLY_ROW("version", version, 0),
    VARTAP_END_OF_TABLE,
};

/* Raw bytes: no echo, no line editing, no translation of carriage returns or line feeds. */
static int MakeRaw(int fd) {
    struct termios mode;
    if (tcgetattr(fd, &mode) != 0) return -1;
    mode.c_iflag &= ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    mode.c_oflag &= ~(tcflag_t)OPOST;
    mode.c_lflag &= ~(tcflag_t)(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    mode.c_cflag &= ~(tcflag_t)(CSIZE | PARENB | CSTOPB);
    mode.c_cflag |= CS8 | CREAD | CLOCAL;
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    cfsetispeed(&mode, B115200);
    cfsetospeed(&mode, B115200);
    return tcsetattr(fd, TCSANOW, &mode);
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: c-serial-host DEVICE | c-serial-host --pty\n");
        return 2;
    }
    int fd = -1;
    if (strcmp(argv[1], "--pty") == 0) {
        fd = posix_openpt(O_RDWR | O_NOCTTY);
        const char *path = fd >= 0 && grantpt(fd) == 0 && unlockpt(fd) == 0 ? ptsname(fd) : NULL;
        /* Keeping the other end open too, in raw mode, means a peer that closes it loses nothing
         * and the terminal never echoes replies back as requests. */
        const int peerEnd = path != NULL ? open(path, O_RDWR | O_NOCTTY) : -1;
        if (peerEnd < 0 || MakeRaw(peerEnd) != 0) {
            perror("c-serial-host: cannot open a pseudo-terminal");
            return 1;
        }
        printf("c-serial-host: serving on pseudo-terminal %s\n", path);
    } else {
        fd = open(argv[1], O_RDWR | O_NOCTTY);
        if (fd < 0 || MakeRaw(fd) != 0) {
            perror("c-serial-host: cannot open the serial line");
            return 1;
        }
        printf("c-serial-host: serving on %s\n", argv[1]);
    }
    fflush(stdout);
    static ByteChannel channel; /* zeroed, as FeedByte needs */
    for (;;) {
        char received[64];
        const ssize_t got = read(fd, received, sizeof received);
        if (got <= 0) {
            perror("c-serial-host: the line failed");
            return 1;
        }
        for (ssize_t i = 0; i < got; ++i) {
            ++bytes;
            if (FeedByte(table, &channel, received[i]) != 0) {
                char reply[VARTAP_PACKET_SIZE];
                size_t length = 0;
                char byte;
                while (NextReplyByte(&channel, &byte) > 0) {
                    reply[length++] = byte;
                }
                if (write(fd, reply, length) != (ssize_t)length) {
                    perror("c-serial-host: cannot send a reply");
                    return 1;
                }
            }
        }
    }
}
