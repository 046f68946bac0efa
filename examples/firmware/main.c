/* A bare-metal vartap device: the MPS2 AN385 board's UART0 at 115200 baud serves a table built
 * with the C row builders. The receive interrupt only puts bytes into a ring buffer; the main loop
 * hands them to FeedByte, which runs the table's functions, and sends the replies. The core
 * sleeps (WFI) while there is nothing to do. A 1 kHz SysTick interrupt steps a known signal and
 * samples it into a recorder (vartap/recorder.h), whose rows follow the table's own. Runs under
 * qemu-system-arm -M mps2-an385. */
#include <stdint.h>

#include <vartap/recorder.h>
#include <vartap/rows.h>

/* CMSDK APB UART0 and the interrupt controller. */
#define UART0_DATA (*(volatile uint32_t *)0x40004000u)
#define UART0_STATE (*(volatile uint32_t *)0x40004004u)
#define UART0_CTRL (*(volatile uint32_t *)0x40004008u)
#define UART0_INTCLEAR (*(volatile uint32_t *)0x4000400Cu)
#define UART0_BAUDDIV (*(volatile uint32_t *)0x40004010u)
#define UART_STATE_TX_FULL 1u
#define UART_CTRL_TX_ENABLE 1u
#define UART_CTRL_RX_ENABLE 2u
#define UART_CTRL_RX_INTERRUPT 8u
#define UART_INT_RX 2u
#define NVIC_ISER0 (*(volatile uint32_t *)0xE000E100u)
#define SYST_CSR (*(volatile uint32_t *)0xE000E010u)
#define SYST_RVR (*(volatile uint32_t *)0xE000E014u)
#define SYST_CVR (*(volatile uint32_t *)0xE000E018u)
#define SYST_CSR_ENABLE_INTERRUPT_CPU_CLOCK 7u
#define CPU_HZ 25000000u
#define SAMPLE_HZ 1000u

/* The table: one row of each kind, and two that no peer may write. A peer learns each row's type
 * and access with the describe request, which the engine answers by itself. */
static bool enabled = true;
static int8_t trim = -3;
static int16_t offset = 1200;
static int32_t count = 42;
static char label[17] = "hello";
static const char version[] = "fw-1.0";
static float gain = 0.5f;              /* a float: read as its shortest text, written exactly */
static uint8_t mode = 2;               /* unsigned: a Write of 300 is refused, not stored as 44 */
static int64_t position = -5000000000; /* 64-bit */
static uint32_t receivedCount;         /* bytes received, read by a text function */
static int32_t resets;

static void Reset(void) {
    count = 0;
    ++resets;
}

/* Decimal text of `value` in a static buffer: the engine copies it before the next request. */
static const char *Received(void) {
    static char text[11];
    char *p = text + sizeof text - 1;
    uint32_t value = receivedCount;
    *p = '\0';
    do {
        *--p = (char)('0' + value % 10u);
        value /= 10u;
    } while (value != 0);
    return p;
}

/* The signal: `tick` counts the timer's interrupts and `wave` is kShape[tick % 16]. */
static const int16_t kShape[16] = {0, 38,  71,  92,  100,  92,  71,  38,
                                   0, -38, -71, -92, -100, -92, -71, -38};
static int32_t tick;
static int16_t wave;

static const VariableEntry rows[] = {
    VARTAP_ROW("enabled", enabled, 1),
    VARTAP_ROW("trim", trim, 1),
    VARTAP_ROW("offset", offset, 1),
    VARTAP_ROW("count", count, 1),
    VARTAP_ROW("label", label, 1),
    VARTAP_ACTION_ROW("reset", Reset, 2),
    VARTAP_READ_ONLY_TEXT_ROW("received", Received, 0),
    VARTAP_READ_ONLY_ROW("resets", resets, 0),
    VARTAP_READ_ONLY_ROW("version", version, 0),
    VARTAP_ROW("gain", gain, 1),
    VARTAP_ROW("mode", mode, 1),
    VARTAP_ROW("position", position, 1),
    VARTAP_READ_ONLY_ROW("tick", tick, 0),
    VARTAP_READ_ONLY_ROW("wave", wave, 0),
};
#define ROWS (sizeof rows / sizeof rows[0])

/* The table served: the rows above, the recorder's, the terminator. */
static VariableEntry table[ROWS + VARTAP_RECORDER_MAX_ROWS + 1];
static VartapRecorder recorder;
static uint32_t samples[2048]; /* 4096 frames of tick and wave */

static const char *RecorderChunk(void) { return VartapRecorderChunk(&recorder); }

void SysTickInterrupt(void) {
    ++tick;
    wave = kShape[(uint32_t)tick % 16u];
    VartapRecorderSample(&recorder);
}

static void SetUpTable(void) {
    uint32_t n = 0;
    for (; n < ROWS; ++n) {
        table[n] = rows[n];
    }
    VartapRecorderInit(&recorder, samples, sizeof samples, 1000000000u / SAMPLE_HZ);
    VartapRecorderAddChannel(&recorder, &table[ROWS - 2]);   /* tick */
    VartapRecorderAddChannel(&recorder, &table[ROWS - 1]);   /* wave */
    VartapRecorderRows(&recorder, &table[n], RecorderChunk); /* the zeroed row after: the end */
}

/* The ring buffer between the interrupt (the only writer of `head`) and the main loop (the only
 * writer of `tail`). A byte that finds it full is dropped: the peer sees no reply and retries. */
#define RING_SIZE 256u
static volatile uint8_t ring[RING_SIZE];
static volatile uint32_t head, tail;

void Uart0ReceiveInterrupt(void) {
    UART0_INTCLEAR = UART_INT_RX;
    const uint8_t byte = (uint8_t)UART0_DATA;
    if (head - tail < RING_SIZE) {
        ring[head % RING_SIZE] = byte;
        ++head;
    }
}

static void Send(char byte) {
    while (UART0_STATE & UART_STATE_TX_FULL) {
    }
    UART0_DATA = (uint8_t)byte;
}

int main(void) {
    static ByteChannel channel; /* zeroed, as FeedByte needs */
    SetUpTable();
    SYST_RVR = CPU_HZ / SAMPLE_HZ - 1u;
    SYST_CVR = 0;
    SYST_CSR = SYST_CSR_ENABLE_INTERRUPT_CPU_CLOCK;
    UART0_BAUDDIV = CPU_HZ / 115200u;
    UART0_CTRL = UART_CTRL_TX_ENABLE | UART_CTRL_RX_ENABLE | UART_CTRL_RX_INTERRUPT;
    NVIC_ISER0 = 1u; /* UART0 receive */
    for (;;) {
        /* Interrupts off while deciding to sleep, so that a byte arriving in between still wakes
         * the core: WFI returns on a pending interrupt even while they are masked. */
        __asm volatile("cpsid i" ::: "memory");
        if (tail == head) {
            __asm volatile("wfi");
        }
        __asm volatile("cpsie i" ::: "memory");
        while (tail != head) {
            const char byte = (char)ring[tail % RING_SIZE];
            ++tail;
            ++receivedCount;
            if (FeedByte(table, &channel, byte) != 0) {
                char out;
                while (NextReplyByte(&channel, &out) > 0) {
                    Send(out);
                }
            }
        }
    }
}
