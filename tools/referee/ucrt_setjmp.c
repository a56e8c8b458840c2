/* The POSIX threads library of the MinGW-w64 toolchain calls _setjmp, which the older C runtime
   exports and the Universal C Runtime names __intrinsic_setjmp. A jump (not a call) keeps the
   caller's frame, so the saved context is the caller's. */
__asm__(".globl _setjmp\n"
        "_setjmp:\n"
        "\tjmp *__imp___intrinsic_setjmp(%rip)\n");
