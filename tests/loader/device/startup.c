/* The test firmware's start: the vector table, .data and .bss set up, main, and its status
 * handed to the emulator through Arm semihosting (the only output the board has here). */
#include <stdint.h>
#include <string.h>

#include "semihosting.h"

extern uint32_t __data_start, __data_end, __data_load, __bss_start, __bss_end, __stack_top;
int main(void);
void reset_handler(void);

static void fault_handler(void) {
    semihosting_write("device: fault\n");
    semihosting_exit(1);
}

__attribute__((section(".vectors"), used)) static void (*const vectors[16])(void) = {
    (void (*)(void)) & __stack_top,
    reset_handler,
    fault_handler,
    fault_handler,
    fault_handler,
    fault_handler,
    fault_handler};

void reset_handler(void) {
    memcpy(&__data_start, &__data_load, (size_t)((char *)&__data_end - (char *)&__data_start));
    memset(&__bss_start, 0, (size_t)((char *)&__bss_end - (char *)&__bss_start));
    semihosting_exit(main());
}

/* SYS_WRITE0 (0x04) and SYS_EXIT (0x18): bkpt 0xab with the operation in r0, its argument in
 * r1 (Arm's semihosting interface). */
static void semihosting_call(uint32_t operation, const void *argument) {
    register uint32_t r0 __asm__("r0") = operation;
    register const void *r1 __asm__("r1") = argument;
    __asm__ volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
}

void semihosting_write(const char *text) { semihosting_call(0x04, text); }

void semihosting_exit(int status) {
    /* ADP_Stopped_ApplicationExit for 0, ADP_Stopped_RunTimeErrorUnknown otherwise: QEMU exits
     * 0 or 1. */
    semihosting_call(0x18, (const void *)(status == 0 ? 0x20026u : 0x20023u));
    for (;;) {
    }
}
