/* The recorder's cost on a Cortex-M4: VartapRecorderSample called in each state, for 1, 4 and 8
 * channels, between calls of Mark() that the trace of the run (qemu-system-arm -M mps2-an386,
 * one instruction a block) shows; recorder_cost.py counts the instructions in between. */
#include <stdint.h>

#include "vartap/recorder.h"

#define CALLS 64

static int32_t channel[8];
static uint32_t storage[1024];
static VartapRecorder recorder;
static VariableEntry rows[8];
static VariableEntry table[VARTAP_RECORDER_MAX_ROWS + 1];

static const char *Chunk(void) { return VartapRecorderChunk(&recorder); }

/* Where the trace is cut: scenario `n` begins. */
__attribute__((noinline)) void Mark(int n) { __asm volatile("" ::"r"(n) : "memory"); }

static void Setup(unsigned channels, int32_t edge, const char *level) {
    VartapRecorderInit(&recorder, storage, sizeof storage, 1000);
    for (unsigned c = 0; c < channels; ++c) {
        rows[c].name = "c";
        rows[c].value.data = &channel[c];
        rows[c].type = VarInt32;
        VartapRecorderAddChannel(&recorder, &rows[c]);
    }
    recorder.edge = edge;
    for (unsigned i = 0; (recorder.level[i] = level[i]) != '\0'; ++i) {
    }
    recorder.armRequest = 1;
    VartapRecorderSample(&recorder); /* the arm, not counted */
}

static void Run(int scenario) {
    Mark(scenario);
    for (int i = 0; i < CALLS; ++i) {
        channel[0] = i;
        VartapRecorderSample(&recorder);
    }
    Mark(0);
}

static void Exit(void) {
    /* Semihosting SYS_EXIT with ADP_Stopped_ApplicationExit. */
    register uint32_t op __asm("r0") = 0x18;
    register uint32_t arg __asm("r1") = 0x20026;
    __asm volatile("bkpt 0xab" ::"r"(op), "r"(arg) : "memory");
}

int main(void) {
    static const unsigned widths[3] = {1, 4, 8};
    Setup(1, VARTAP_RECORDER_RISING, "0");
    recorder.armRequest = 0;
    VartapRecorderSample(&recorder);
    Run(1); /* idle */
    for (int w = 0; w < 3; ++w) {
        Setup(widths[w], VARTAP_RECORDER_RISING, "1000000"); /* never reached */
        Run(10 + w);                                         /* armed */
        Setup(widths[w], VARTAP_RECORDER_AT_ONCE, "0");
        Run(20 + w); /* triggered (the first call triggers) */
    }
    /* Every function is linked, so that the flash figure is the whole recorder's. */
    VartapRecorderRows(&recorder, table, Chunk);
    Chunk();
    Exit();
    return 0;
}

extern uint32_t _sidata, _sdata, _edata, _sbss, _ebss, _estack;

void ResetHandler(void) {
    const uint32_t *from = &_sidata;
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
