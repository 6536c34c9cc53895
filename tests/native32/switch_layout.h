// Byte offsets shared by the mode-switch assembly and runner.cpp. The control
// page lives below 4 GiB so that 32-bit code can address it; everything the
// 64-bit side needs to get back home lives in ordinary (high) memory instead,
// out of reach of the code under test.
#pragma once

// Launch frame, popped by the 32-bit entry stub: EFLAGS, then the POPAD frame
// (EDI ESI EBP - EBX EDX ECX EAX), then ESP.
#define N32_LAUNCH 0x000
#define N32_LAUNCH_ESP 0x024
#define N32_ENTRY_EIP 0x028
// Exit frame, pushed by the exit stub: the PUSHAD frame, then EFLAGS.
#define N32_EXIT_FRAME 0x02C
#define N32_EXIT_EFLAGS 0x04C
#define N32_EXIT_ESP 0x050
// Far pointer (offset, selector 0x33) to the 64-bit landing stub.
#define N32_LAND64_FAR 0x054
// FXSAVE images (16-byte aligned) loaded before and stored after the code.
#define N32_FX_IN 0x100
#define N32_FX_OUT 0x300
#define N32_CTL_SIZE 0x500

// Host save area (high memory), addressed by the switch and the landing stub.
#define N32_HOST_RSP 0x000
#define N32_HOST_DS 0x008
#define N32_HOST_ES 0x00A
#define N32_HOST_FX 0x010
#define N32_HOST_SIZE 0x210

#define N32_USER_CS 0x23
#define N32_USER_DS 0x2B
#define N32_HOST_CS 0x33
