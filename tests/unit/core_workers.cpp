/*
 * core_workers.cpp --
 *
 *	The count of running package threads that process exit consults
 *	(ThreadOthersRunning): a pool worker is counted out when it leaves, also
 *	after a thread command has registered it with the thread core, which
 *	starts its record afresh. No script can read the count.
 */

#include <string>

#include <gtest/gtest.h>
#include "unitHelpers.h"
#include "lanyx.h"

namespace {

TEST(WorkerCount, AWorkerIsCountedOutWhenItLeavesWhateverItRan)
{
    ASSERT_EQ(Lanyx_Init(unitInterp), TCL_OK);
    /* Threads other tests released may still be on their way out. */
    ASSERT_TRUE(unit::WaitUntil([] { return !ThreadOthersRunning(); }));
    const char *jobs[] = {"set x 1", "lanyx::id", "lanyx::names; tsv::set w k 1"};
    for (const char *job : jobs) {
        SCOPED_TRACE(job);
        std::string script = "set p [tpool::create -minworkers 1]; "
                "tpool::wait $p [tpool::post $p {" + std::string(job) + "}]; "
                "tpool::release $p";
        ASSERT_EQ(Tcl_EvalEx(unitInterp, script.c_str(), -1, TCL_EVAL_GLOBAL), TCL_OK)
                << Tcl_GetStringResult(unitInterp);
        /* The teardown returns once the worker is counted out. */
        EXPECT_FALSE(ThreadOthersRunning());
    }
}

} // namespace
