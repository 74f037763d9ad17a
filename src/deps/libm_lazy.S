/* The program's libm entry points, opened on first use (lazy_stubs.inc). */
#include "lazy_stubs.inc"

#define TESSARIN_LAZY_LIB libm
TESSARIN_LAZY_BEGIN libm
#include "libm_symbols.inc"
TESSARIN_LAZY_END libm

  .section .note.GNU-stack, "", @progbits
