/* Start-up for a Cortex-M3: the vector table, and a reset handler that copies .data, clears .bss
 * and runs main. SysTick samples the recorder; UART0's receive interrupt is external interrupt 0 on
 * the MPS2 AN385. */
#include <stdint.h>

extern uint32_t _sidata, _sdata, _edata, _sbss, _ebss, _estack;
int main(void);
void Uart0ReceiveInterrupt(void);
void SysTickInterrupt(void);

/* The linker's symbols mark the ends of one region each, so comparing their addresses is sound,
 * though the analyzers take them for separate objects. */
void ResetHandler(void) {
    const uint32_t *from = &_sidata;
    // cppcheck-suppress comparePointers
    for (uint32_t *to = &_sdata; to < &_edata;)
        *to++ = *from++;
    // cppcheck-suppress comparePointers
    for (uint32_t *to = &_sbss; to < &_ebss;)
        *to++ = 0;
    main();
    for (;;) {
    }
}

static void Hang(void) {
    for (;;) {
    }
}

/* 16 system exceptions, then external interrupt 0. The first entry is the initial stack pointer. */
typedef union Vector {
    uint32_t *stack;
    void (*handler)(void);
} Vector;

__attribute__((section(".vectors"), used)) static const Vector vectors[17] = {
    {.stack = &_estack},
    {.handler = ResetHandler},
    {.handler = Hang}, /* NMI */
    {.handler = Hang}, /* HardFault */
    {.handler = Hang}, /* MemManage */
    {.handler = Hang}, /* BusFault */
    {.handler = Hang}, /* UsageFault */
    {0},
    {0},
    {0},
    {0},
    {.handler = Hang}, /* SVCall */
    {.handler = Hang}, /* DebugMonitor */
    {0},
    {.handler = Hang}, /* PendSV */
    {.handler = SysTickInterrupt},
    {.handler = Uart0ReceiveInterrupt},
};
