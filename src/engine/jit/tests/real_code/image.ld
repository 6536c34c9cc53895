/* One flat image at the address -Ttext gives: entry first, then code and data. */
ENTRY(_start)
SECTIONS {
  .text : { *(.entry) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .bss : { *(.bss .bss.* COMMON) }
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
