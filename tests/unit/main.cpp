/*
 * main.cpp --
 *
 *	GoogleTest entry point for the package's C++ internals. The package code
 *	calls Tcl through the stubs table, so an interpreter is created first and
 *	the table bound before any test runs.
 */

#include <gtest/gtest.h>
#include <tcl.h>

Tcl_Interp *unitInterp = NULL;

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    Tcl_FindExecutable(argv[0]);
    unitInterp = Tcl_CreateInterp();
    /*
     * Without USE_TCL_STUBS, tcl.h turns Tcl_InitStubs into a version check
     * that leaves the stubs table unbound; the parentheses call the stub
     * library's own function, which binds it.
     */
    if ((Tcl_InitStubs)(unitInterp, "8.6", 0) == NULL) {
        return 2;
    }
    return RUN_ALL_TESTS();
}
