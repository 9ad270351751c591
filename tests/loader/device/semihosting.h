/* Output and exit for the emulated test firmware, through Arm semihosting. */
#ifndef QUORVEX_TESTS_LOADER_DEVICE_SEMIHOSTING_H
#define QUORVEX_TESTS_LOADER_DEVICE_SEMIHOSTING_H

void semihosting_write(const char *text);
void semihosting_exit(int status) __attribute__((noreturn));

#endif
