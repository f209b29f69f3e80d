/*
 * main.cpp --
 *
 *	GoogleTest entry point for the package's C++ internals. The package code
 *	calls Tcl through the stubs table, so an interpreter is created first and
 *	the table bound before any test runs.
 */

#include <cstdio>

#include <gtest/gtest.h>
#include <tcl.h>

Tcl_Interp *unitInterp = NULL;

/*
 * Sanitizer builds: the options make test-asan and make test-tsan give the
 * preloaded tclsh runs, built into this instrumented binary.
 */
#ifdef LANYX_SANITIZER_SUPPRESSIONS
#ifdef __SANITIZE_ADDRESS__
extern "C" const char *__asan_default_options()
{
    return "use_sigaltstack=0:detect_stack_use_after_return=0:detect_leaks=1";
}
extern "C" const char *__lsan_default_options()
{
    return "suppressions=" LANYX_SANITIZER_SUPPRESSIONS "/lsan.supp";
}
extern "C" const char *__ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1";
}
#endif
#ifdef __SANITIZE_THREAD__
extern "C" const char *__tsan_default_options()
{
    return "suppressions=" LANYX_TSAN_SUPPRESSIONS ":second_deadlock_stack=1";
}
#endif
#endif

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    Tcl_FindExecutable(argv[0]);
    unitInterp = Tcl_CreateInterp();
    /*
     * Without USE_TCL_STUBS, tcl.h turns Tcl_InitStubs into a version check
     * that leaves the stubs table unbound; the parentheses call the stub
     * library's own function, which binds it. Tcl 9's takes the header's
     * major version and stubs magic as well, and checks them.
     */
#if TCL_MAJOR_VERSION < 9
    const char *bound = (Tcl_InitStubs)(unitInterp, "8.6", 0);
#else
    const char *bound = (Tcl_InitStubs)(unitInterp, "9.0-", TCL_MAJOR_VERSION << 8,
            TCL_STUB_MAGIC);
#endif
    if (bound == NULL) {
        fprintf(stderr, "binding the stubs table: %s\n", Tcl_GetStringResult(unitInterp));
        return 2;
    }
    /*
     * Tcl makes some of its own process-wide mutexes on first use, testing
     * for them without a lock (Tcl_EventuallyFree's, on the first deletion
     * of an interpreter): have that done now, before tests delete
     * interpreters in several threads at once.
     */
    Tcl_DeleteInterp(Tcl_CreateInterp());
    return RUN_ALL_TESTS();
}
