/*
 * core_start.cpp --
 *
 *	The start of the package's own threads when their interpreter cannot be
 *	set up: a thread made by lanyx::create and a pool worker fail the same
 *	way, and whoever started them gets the reason. No script can make the
 *	set-up fail, so the package's entry is swapped for one that refuses.
 */

#include <string>

#include <gtest/gtest.h>
#include "unitHelpers.h"
#include "lanyx.h"

namespace {

const char refusal[] = "this interpreter refuses the package";

int RefusingInit(Tcl_Interp *interp)
{
    Tcl_SetObjResult(interp, Tcl_NewStringObj(refusal, -1));
    return TCL_ERROR;
}

/* A failed registration leaves no message: the start still says why it failed. */
int SilentInit(Tcl_Interp *)
{
    return TCL_ERROR;
}

struct ThreadStart : ::testing::Test {
    void SetUp() override { ASSERT_EQ(Lanyx_Init(unitInterp), TCL_OK); }
    void TearDown() override { ThreadSetPackageInit(Lanyx_Init); }

    /* Runs script in unitInterp: its code, with its result in *result. */
    static int Eval(const char *script, std::string *result)
    {
        int code = Tcl_EvalEx(unitInterp, script, -1, TCL_EVAL_GLOBAL);
        *result = Tcl_GetStringResult(unitInterp);
        return code;
    }
};

TEST_F(ThreadStart, RefusedInterpreterFailsEveryKindOfStartWithTheReason)
{
    std::string before, result;
    ASSERT_EQ(Eval("llength [lanyx::names]", &before), TCL_OK);
    ThreadSetPackageInit(RefusingInit);
    /* Each start with the error code it leaves. */
    const char *starts[][2] = {
        {"lanyx::create", "LANYX THREAD CREATE"},
        {"lanyx::create -joinable", "LANYX THREAD CREATE"},
        {"lanyx::create -preserved {set x 1}", "LANYX THREAD CREATE"},
        {"tpool::create -minworkers 1", "NONE"},
        {"tpool::create -minworkers 1 -initcmd {set x 1}", "NONE"},
    };
    for (auto &start : starts) {
        SCOPED_TRACE(start[0]);
        EXPECT_EQ(Eval(start[0], &result), TCL_ERROR);
        EXPECT_EQ(result, refusal);
        ASSERT_EQ(Eval("set ::errorCode", &result), TCL_OK);
        EXPECT_EQ(result, start[1]);
    }
    ASSERT_EQ(Eval("llength [lanyx::names]", &result), TCL_OK);
    EXPECT_EQ(result, before) << "a thread that never started is not registered";
}

TEST_F(ThreadStart, SilentRefusalStillGivesAReason)
{
    std::string result;
    ThreadSetPackageInit(SilentInit);
    for (const char *script : {"lanyx::create", "tpool::create -minworkers 1"}) {
        SCOPED_TRACE(script);
        EXPECT_EQ(Eval(script, &result), TCL_ERROR);
        EXPECT_EQ(result, "can't load package Lanyx");
    }
}

TEST_F(ThreadStart, CreatedThreadRunsItsScriptAgainOnceTheEntryIsBack)
{
    std::string result;
    ThreadSetPackageInit(RefusingInit);
    EXPECT_EQ(Eval("lanyx::create", &result), TCL_ERROR);
    ThreadSetPackageInit(Lanyx_Init);
    ASSERT_EQ(Eval("set t [lanyx::create -joinable {lanyx::wait}];"
            " set r [lanyx::send $t {expr {6 * 7}}]; lanyx::release $t; lanyx::join $t; set r",
            &result), TCL_OK) << result;
    EXPECT_EQ(result, "42");
}

} // namespace
