# Entry point of the smoke guest: exits with the larger of two numbers.
  .text
  .globl _start
_start:
  pushl $7
  pushl $3
  call _exit_with_larger
  hlt
