/* First in the image: the runner enters here with ECX = round trips, ESI =
 * the work area and EBX = the address to leave through (kept across the call). */
        .section .entry, "ax"
        .globl _start
_start:
        push %esi
        push %ecx
        call zk_run
        add $8, %esp
        jmp *%ebx
        .section .note.GNU-stack, "", @progbits
