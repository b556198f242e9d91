/* Memory layout of the supervisor on the STM32F058 (64 KB flash, 8 KB SRAM).
 *
 * Flash:  vector table, code, constants, constructor tables, then the load
 *         images of .data and .tdata, which Reset_Handler copies to RAM.
 * RAM:    .data, picolibc's thread-local block (.tdata, .tbss), .bss, and
 *         above them the main stack, growing down from _estack (top of RAM).
 *
 * There is no heap: __heap_start/__heap_end are not defined, so anything
 * that pulls in malloc (operator new, strdup, ...) fails to link.
 * tools/memreport.py checks after every link that static RAM plus the worst
 * case stack depth fits into the 8 KB.
 */

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 64K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 8K
}

ENTRY(Reset_Handler)

/* Initial main stack pointer: the first word of the vector table. The
 * Cortex-M0 pushes full-descending, so the first push lands at 0x20001FFC. */
_estack = ORIGIN(RAM) + LENGTH(RAM);
__stack = _estack;

SECTIONS
{
  /* The core fetches the initial SP and the reset vector from the start of
   * flash (aliased at 0x00000000 when booting from main flash). */
  .isr_vector :
  {
    KEEP(*(.isr_vector))
  } > FLASH

  .text :
  {
    *(.text .text.* .gnu.linkonce.t.*)
    *(.glue_7) *(.glue_7t) *(.vfp11_veneer) *(.v4_bx)
  } > FLASH

  .rodata :
  {
    *(.rodata .rodata.* .gnu.linkonce.r.*)
  } > FLASH

  /* Unwind tables: the firmware has no exceptions, but libgcc's helpers
   * (division, ...) carry "cannot unwind" entries. */
  .ARM.extab :
  {
    *(.ARM.extab* .gnu.linkonce.armextab.*)
  } > FLASH
  .ARM.exidx :
  {
    __exidx_start = .;
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    __exidx_end = .;
  } > FLASH

  /* Static constructors, run by Reset_Handler before main. */
  .preinit_array : ALIGN(4)
  {
    __preinit_array_start = .;
    KEEP(*(.preinit_array))
    __preinit_array_end = .;
  } > FLASH
  .init_array : ALIGN(4)
  {
    __init_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*) SORT_BY_INIT_PRIORITY(.ctors.*)))
    KEEP(*(.init_array .ctors))
    __init_array_end = .;
  } > FLASH
  /* The firmware never exits, so destructors never run; the table is kept
   * (normally empty) for library code that names its bounds. */
  .fini_array : ALIGN(4)
  {
    __fini_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.fini_array.*) SORT_BY_INIT_PRIORITY(.dtors.*)))
    KEEP(*(.fini_array .dtors))
    __fini_array_end = .;
  } > FLASH

  /* Initialised data: runs in RAM, loaded from flash. Word aligned at both
   * ends so that the start-up code copies whole words. Code run from RAM
   * (FW_RAM_FUNCTION, .ramfunc) comes along with it. */
  .data : ALIGN(4)
  {
    __data_start = .;
    *(.ramfunc .ramfunc.*)
    . = ALIGN(4);
    *(.data .data.* .gnu.linkonce.d.*)
    . = ALIGN(4);
    __data_end = .;
  } > RAM AT> FLASH
  __data_source = LOADADDR(.data);

  /* Thread-local storage: picolibc keeps errno (and a few other per-thread
   * variables) there. With one thread the block is linked in place: .tdata
   * (initialised, loaded from flash) followed by .tbss (zeroed). Both start
   * 8-aligned, so the block starts at __tls_base whether .tdata is empty or
   * not, and the thread pointer that the linker's local-exec offsets assume
   * is __tls_base - __arm32_tls_tcb_offset (the 8-byte TCB of ARM's TLS
   * variant 1). Reset_Handler hands __tls_base to picolibc's _set_tls. */
  .tdata : ALIGN(8)
  {
    *(.tdata .tdata.* .gnu.linkonce.td.*)
    . = ALIGN(4);
  } > RAM AT> FLASH
  .tbss : ALIGN(8)
  {
    *(.tbss .tbss.* .gnu.linkonce.tb.*)
    *(.tcommon)
    . = ALIGN(4);
  } > RAM
  __tls_base = ADDR(.tdata);
  __tdata_start = ADDR(.tdata);
  __tdata_end = ADDR(.tdata) + SIZEOF(.tdata);
  __tdata_source = LOADADDR(.tdata);
  __tdata_size = SIZEOF(.tdata);
  __tbss_start = ADDR(.tbss);
  __tbss_end = ADDR(.tbss) + SIZEOF(.tbss);
  __tbss_size = SIZEOF(.tbss);
  __tbss_offset = ADDR(.tbss) - __tls_base;
  __tls_size = __tbss_end - __tls_base;
  __tls_align = MAX(ALIGNOF(.tdata), ALIGNOF(.tbss));
  __arm32_tls_tcb_offset = MAX(8, __tls_align);

  /* The linker lets .tbss take no room in the address space (it would be one
   * per thread); reserve it here so that .bss does not overlap it. */
  .tbss_space ADDR(.tbss) (NOLOAD) :
  {
    . = . + SIZEOF(.tbss);
  } > RAM

  /* Zero-initialised data, cleared by the start-up code. */
  .bss (NOLOAD) : ALIGN(4)
  {
    __bss_start = .;
    *(.bss .bss.* .gnu.linkonce.b.*)
    *(COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } > RAM

  /* Everything above __bss_end up to _estack is the main stack. */
  __stack_limit = __bss_end;

  /* Never used on the chip. */
  /DISCARD/ :
  {
    *(.init) *(.fini)
    *(.note.GNU-stack)
  }
}

ASSERT(ADDR(.isr_vector) == ORIGIN(FLASH), "the vector table must start the flash")
ASSERT(SIZEOF(.isr_vector) == 48 * 4, "the vector table must hold 48 words (SP, 15 exceptions, 32 interrupts)")
ASSERT(__tls_align <= 8, "thread-local data aligned beyond 8 bytes is not supported by this layout")
ASSERT(__tdata_start % 4 == 0 && __tbss_start % 4 == 0 && __bss_start % 4 == 0,
       "RAM images must be word aligned for the start-up code")
ASSERT(__bss_end <= _estack, "static RAM exceeds the 8 KB of the STM32F058")
