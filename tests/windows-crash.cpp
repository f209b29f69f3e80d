// A Windows program that crashes at once (a write through a null pointer),
// for the check that a crash under the build's emulator ends the program
// with winedbg's report instead of waiting for ever on a crash dialog.
#include <cstdint>
#include <cstdio>

int main(int argc, char **)
{
    std::puts("crashing now");
    std::fflush(stdout);
    // Null for the usual argc of 1, and opaque to the compiler.
    volatile int *target = reinterpret_cast<volatile int *>(static_cast<std::uintptr_t>(argc - 1));
    *target = 1;
    return 0;
}
