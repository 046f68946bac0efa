/* A minimal firmware image that serves a table over a UART, for measuring the engine's cost.
 * Built twice: with the engine, and with VARTAP_WITHOUT_ENGINE, where the same loop only echoes,
 * so the difference between the two images is what the engine costs. */
#include <stdint.h>

#include "vartap/engine.h"

/* A memory-mapped UART somewhere on the bus. */
#define UART_STATUS (*(volatile uint32_t *)0x40004000u)
#define UART_DATA (*(volatile uint32_t *)0x40004004u)
#define UART_RX_READY 1u
#define UART_TX_READY 2u

static uint8_t flag = 1;
static int8_t level = -3;
static int16_t offset = 1200;
static int32_t count = 42;
static int32_t total = 100000;
static char label[16] = "hello";
static void Reset(void) { count = 0; }
static const char *Version(void) { return "1.0"; }

static const VariableEntry table[] = {
    {"flag", &flag, VarBool, 1, 0},
    {"level", &level, VarInt8, 1, 0},
    {"offset", &offset, VarInt16, 1, 0},
    {"count", &count, VarInt32, 1, 0},
    {"total", &total, VarLong, 1, 0},
    {"label", label, VarString, 1, sizeof label - 1},
    {"reset", {.action = Reset}, VarAction, 2, 0},
    {"version", {.text = Version}, VarTextFunction, 0, 0},
    {0, 0, 0, 0, 0},
};

static char Receive(void) {
    while (!(UART_STATUS & UART_RX_READY)) {
    }
    return (char)UART_DATA;
}

static void Send(char byte) {
    while (!(UART_STATUS & UART_TX_READY)) {
    }
    UART_DATA = (uint8_t)byte;
}

int main(void) {
#ifdef VARTAP_WITHOUT_ENGINE
    /* Uses the table as well, so both images hold the same table, texts and variables. */
    for (;;) {
        Send(table[(uint8_t)Receive() & 7u].name[0]);
    }
#else
    static ByteChannel channel;
    char byte;
    for (;;) {
        if (FeedByte(table, &channel, Receive()) != 0) {
            while (NextReplyByte(&channel, &byte) > 0) {
                Send(byte);
            }
        }
    }
#endif
}

/* Start-up: the vector table and a reset handler that sets up .data and .bss. */
extern uint32_t _sidata, _sdata, _edata, _sbss, _ebss, _estack;

void ResetHandler(void) {
    uint32_t *from = &_sidata;
    for (uint32_t *to = &_sdata; to < &_edata;)
        *to++ = *from++;
    for (uint32_t *to = &_sbss; to < &_ebss;)
        *to++ = 0;
    main();
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) static void (*const vectors[2])(void) = {
    (void (*)(void)) & _estack, ResetHandler};
