/* The program's OpenSSL entry points, opened on first use (lazy_stubs.inc): the loader
   does not relocate OpenSSL's tables at every start, and a command that never calls it
   never maps it. */
#include "lazy_stubs.inc"

#define TESSARIN_LAZY_LIB openssl
TESSARIN_LAZY_BEGIN openssl
#include "openssl_symbols.inc"
TESSARIN_LAZY_END openssl

  /* Where a function is missing (no libssl.so.3 on the machine): 0, which every one of
     these functions returns for a failure or nothing (a null pointer, 0 for "failed" or
     "no error queued"), so the command reports the failure as OpenSSL's own. */
  .text
  .p2align 4
  .globl tessarin_openssl_absent
  .hidden tessarin_openssl_absent
  .type tessarin_openssl_absent, @function
tessarin_openssl_absent:
  xorl %eax, %eax
  ret
  .size tessarin_openssl_absent, . - tessarin_openssl_absent

  .section .note.GNU-stack, "", @progbits
