#pragma once
// Links a file into the program image at build time: `sym##_start` and `sym##_end` bound its bytes.
// `path` is a string literal the assembler can open (an absolute path from the build).
#define PLEXA_EMBED_FILE(sym, path)                                                                \
  __asm__(".section .rodata\n.balign 16\n.global " #sym "_start\n" #sym "_start:\n.incbin \"" path \
          "\"\n"                                                                                   \
          ".global " #sym "_end\n" #sym "_end:\n.previous\n");                                     \
  extern "C" const unsigned char sym##_start[];                                                    \
  extern "C" const unsigned char sym##_end[];
