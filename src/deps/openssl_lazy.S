/* The program's OpenSSL entry points, opened on first use.

   Each function the program calls is a stub here, `jmp *slot`, its slot in a page of its
   own that the loader relocates and then makes read-only, as it does with the GOT. A slot
   starts at the function's lazy entry, which pushes the function's number and enters the
   resolver: the resolver keeps the argument registers, calls tessarin_openssl_load (which
   opens libssl.so.3 once and fills every slot), and jumps through the slot, now the
   library's function, with the caller's arguments and return address as they were. So a
   command that never calls OpenSSL never maps it, and the loader does not relocate its
   tables at every start. */

#if defined(__x86_64__) && defined(__ELF__)

#define TESSARIN_OPENSSL_FN(name) TESSARIN_STUB name, __COUNTER__

.macro TESSARIN_STUB name, index
  .text
  .globl \name
  .hidden \name
  .type \name, @function
  .p2align 4
\name:
  jmp *tessarin_openssl_slots+8*\index(%rip)
  .size \name, . - \name

  .p2align 3
tessarin_openssl_lazy_\index:
  pushq $\index
  jmp tessarin_openssl_resolve

  .section .data.rel.ro.tessarin_openssl, "aw"
  .quad tessarin_openssl_lazy_\index
.endm

  .section .data.rel.ro.tessarin_openssl, "aw"
  .balign 4096
  .globl tessarin_openssl_slots
  .hidden tessarin_openssl_slots
tessarin_openssl_slots:

#include "openssl_symbols.inc"

  .section .data.rel.ro.tessarin_openssl, "aw"
  .globl tessarin_openssl_slots_end
  .hidden tessarin_openssl_slots_end
tessarin_openssl_slots_end:
  /* The rest of the page stays the slots' own, so that making it writable for a moment
     touches nothing else. */
  .balign 4096

  .text
  .p2align 4
  .type tessarin_openssl_resolve, @function
tessarin_openssl_resolve:
  /* On entry: the function's number, then the caller's return address, on the stack. */
  pushq %rdi
  pushq %rsi
  pushq %rdx
  pushq %rcx
  pushq %r8
  pushq %r9
  pushq %rax
  subq $136, %rsp
  movdqu %xmm0, 0(%rsp)
  movdqu %xmm1, 16(%rsp)
  movdqu %xmm2, 32(%rsp)
  movdqu %xmm3, 48(%rsp)
  movdqu %xmm4, 64(%rsp)
  movdqu %xmm5, 80(%rsp)
  movdqu %xmm6, 96(%rsp)
  movdqu %xmm7, 112(%rsp)
  call tessarin_openssl_load
  movdqu 0(%rsp), %xmm0
  movdqu 16(%rsp), %xmm1
  movdqu 32(%rsp), %xmm2
  movdqu 48(%rsp), %xmm3
  movdqu 64(%rsp), %xmm4
  movdqu 80(%rsp), %xmm5
  movdqu 96(%rsp), %xmm6
  movdqu 112(%rsp), %xmm7
  addq $136, %rsp
  popq %rax
  popq %r9
  popq %r8
  popq %rcx
  popq %rdx
  popq %rsi
  popq %rdi
  popq %r11
  leaq tessarin_openssl_slots(%rip), %r10
  jmp *(%r10, %r11, 8)
  .size tessarin_openssl_resolve, . - tessarin_openssl_resolve

  /* Where a function is missing (no libssl.so.3 on the machine): 0, which every one of
     these functions returns for a failure or nothing (a null pointer, 0 for "failed" or
     "no error queued"), so the command reports the failure as OpenSSL's own. */
  .p2align 4
  .globl tessarin_openssl_absent
  .hidden tessarin_openssl_absent
  .type tessarin_openssl_absent, @function
tessarin_openssl_absent:
  xorl %eax, %eax
  ret
  .size tessarin_openssl_absent, . - tessarin_openssl_absent

#else
#error "the OpenSSL stubs are written for x86-64 ELF"
#endif

  .section .note.GNU-stack, "", @progbits
