/*
 * keyl_ops.cpp --
 *
 *	Operations along key paths: creation of missing levels, lazy parsing of
 *	nested values, deletion of emptied levels, empty path components,
 *	copy-on-write of shared levels, and the module initialiser.
 */

#include <string>

#include <gtest/gtest.h>

#include "lanyx.h"
#include "keyl_support.h"

namespace {

const char helloMessage[] =
        "keyed list entry must be a two element list, found \"hello\"";

/* Sets path to value in keyl; "" on success, else "<code: message>". */
std::string SetPath(Tcl_Obj *keyl, const char *path, const char *value)
{
    Tcl_ResetResult(unitInterp);
    Tcl_Obj *valueObj = Str(value);
    Tcl_IncrRefCount(valueObj);
    int code = TclX_KeyedListSet(unitInterp, keyl, path, valueObj);
    int left = valueObj->refCount;
    Tcl_DecrRefCount(valueObj);
    if (code != TCL_OK) {
        return "<" + std::to_string(code) + ": " + ResultText() + ">";
    }
    return left == 2 ? "" : "<value not held once>";
}

std::string DeletePath(Tcl_Obj *keyl, const char *path)
{
    Tcl_ResetResult(unitInterp);
    int code = TclX_KeyedListDelete(unitInterp, keyl, path);
    if (code == TCL_BREAK) {
        return "<break>";
    }
    return code == TCL_OK ? "" : "<error: " + ResultText() + ">";
}

struct PathCase {
    const char *start;      /* text of the keyed list */
    const char *op;         /* set, del */
    const char *path;
    const char *value;
    const char *result;     /* SetPath / DeletePath outcome */
    const char *text;       /* string form afterwards */
};

const PathCase pathCases[] = {
    {"", "set", "a.b.c", "v", "", "{a {{b {{c v}}}}}"},
    {"{a 1} {b 2}", "set", "a", "3", "", "{a 3} {b 2}"},
    {"{a 1} {b 2}", "set", "c", "3", "", "{a 1} {b 2} {c 3}"},
    {"{a {{x 1}}}", "set", "a.y", "2", "", "{a {{x 1} {y 2}}}"},
    {"{a {}}", "set", "a.b", "x", "", "{a {{b x}}}"},
    {"{a 1}", "set", "a.", "v", "<1: keyed list entry must be a two element list, found \"1\">", "{a 1}"},
    {"", "set", "a.", "v", "", "{a {{{} v}}}"},
    {"", "set", "a..b", "v", "", "{a {{{} {{b v}}}}}"},
    {"", "set", ".a", "v", "", "{{} {{a v}}}"},
    {"", "set", "", "v", "", "{{} v}"},
    {"{a hello} {b 2}", "set", "a.b", "x", "<1: keyed list entry must be a two element list, found \"hello\">", "{a hello} {b 2}"},
    {"{a {{b 1}}} {c 2}", "del", "a.b", NULL, "", "{c 2}"},
    {"{a {{b {{c 1}}}}}", "del", "a.b.c", NULL, "", ""},
    {"{a {{b 1} {d 2}}}", "del", "a.b", NULL, "", "{a {{d 2}}}"},
    {"{a {{b {{c 1}}} {d 2}}}", "del", "a.b.c", NULL, "", "{a {{d 2}}}"},
    {"{a 1}", "del", "b", NULL, "<break>", "{a 1}"},
    {"{a {{b 1}}}", "del", "a.c", NULL, "<break>", "{a {{b 1}}}"},
    {"{a hello}", "del", "a.b", NULL, "<error: keyed list entry must be a two element list, found \"hello\">", "{a hello}"},
};

TEST(KeylPaths, SetAndDeleteTable)
{
    for (const PathCase &c : pathCases) {
        std::string label = std::string(c.start) + " | " + c.op + " " + c.path;
        SCOPED_TRACE(label);
        ObjRef keyl(Str(c.start));
        std::string got = std::string(c.op) == "set"
                ? SetPath(keyl, c.path, c.value) : DeletePath(keyl, c.path);
        EXPECT_EQ(got, c.result);
        EXPECT_EQ(TextOf(keyl), c.text);
    }
}

TEST(KeylPaths, GetAndKeys)
{
    ObjRef keyl(Str("{a {{b {{c 1}}}}} {x hello} {y {}} {z 2}"));
    /* Only a set makes an empty key; parsing refuses one. */
    ASSERT_EQ(SetPath(keyl, "a.", "e"), "");
    struct { const char *path; const char *value; } gets[] = {
        {"a.b.c", "1"}, {"a.b", "{c 1}"}, {"z", "2"}, {"a.", "e"},
        {"q", "<break>"}, {"a.q", "<break>"}, {"a.b.c.d", "<error: keyed list entry must be a two element list, found \"1\">"},
        {"x.b", "<error: keyed list entry must be a two element list, found \"hello\">"},
        {"y.b", "<break>"}, {"", "<break>"},
    };
    for (const auto &g : gets) {
        SCOPED_TRACE(g.path);
        EXPECT_EQ(GetText(keyl, g.path), g.value);
    }
    struct { const char *path; const char *keys; } keys[] = {
        {NULL, "a x y z"}, {"", "a x y z"}, {"a", "b {}"}, {"a.", "b {}"},
        {"a.b", "c"}, {"y", ""}, {"q", "<break>"}, {"a.q", "<break>"},
        {"z", "<error: keyed list entry must be a two element list, found \"2\">"},
    };
    for (const auto &k : keys) {
        SCOPED_TRACE(k.path ? k.path : "(null)");
        EXPECT_EQ(KeysText(keyl, k.path), k.keys);
    }
    /* None of that changed the list or its text. */
    EXPECT_EQ(TextOf(keyl), "{a {{b {{c 1}}} {{} e}}} {x hello} {y {}} {z 2}");

    /* Deleting through an empty component removes the empty key. */
    EXPECT_EQ(DeletePath(keyl, "a."), "");
    EXPECT_EQ(KeysText(keyl, "a"), "b");

    /*
     * The text of a list with an empty key does not parse back: a key path
     * through such a level read from text fails.
     */
    ASSERT_EQ(SetPath(keyl, "a.", "e"), "");
    ObjRef reread(Str(Tcl_GetString(keyl)));
    EXPECT_EQ(GetText(reread, "a.b.c"),
            "<error: keyed list key may not be an empty string>");
}

TEST(KeylPaths, ResultsAndReferences)
{
    ObjRef keyl(Str("{a {{b 1}}}"));
    Tcl_Obj *value = reinterpret_cast<Tcl_Obj *>(1);
    EXPECT_EQ(TclX_KeyedListGet(unitInterp, keyl, "nope", &value), TCL_BREAK);
    EXPECT_EQ(value, nullptr);

    /* Get hands out the entry's own object and adds no reference. */
    ASSERT_EQ(TclX_KeyedListGet(unitInterp, keyl, "a.b", &value), TCL_OK);
    Tcl_Obj *again = NULL;
    ASSERT_EQ(TclX_KeyedListGet(unitInterp, keyl, "a.b", &again), TCL_OK);
    EXPECT_EQ(value, again);
    EXPECT_EQ(value->refCount, 1);

    /* Setting a key to the object it already holds keeps it alive. */
    ASSERT_EQ(TclX_KeyedListSet(unitInterp, keyl, "a.b", value), TCL_OK);
    EXPECT_EQ(value->refCount, 1);
    EXPECT_EQ(GetText(keyl, "a.b"), "1");

    /* The key list is new, unreferenced, and made of fresh strings. */
    Tcl_Obj *keys = NULL;
    ASSERT_EQ(TclX_KeyedListGetKeys(unitInterp, keyl, "a", &keys), TCL_OK);
    EXPECT_EQ(keys->refCount, 0);
    ObjRef hold(keys);
    EXPECT_EQ(TextOf(keys), "b");

    /* A nested value stays plain text until a path goes into it. */
    ObjRef lazy(Str("{a {{b 1}}}"));
    ASSERT_EQ(TclX_KeyedListGet(unitInterp, lazy, "a", &value), TCL_OK);
    EXPECT_NE(value->typePtr, &keyedListType);
    ASSERT_EQ(TclX_KeyedListGet(unitInterp, lazy, "a.b", &value), TCL_OK);
    ASSERT_EQ(TclX_KeyedListGet(unitInterp, lazy, "a", &value), TCL_OK);
    EXPECT_EQ(value->typePtr, &keyedListType);
}

TEST(KeylPaths, MissingKeyLeavesTextAlone)
{
    ObjRef keyl(Str("{a {{b 1}}}  {c 2}"));
    const char *before = Tcl_GetString(keyl);
    EXPECT_EQ(DeletePath(keyl, "q"), "<break>");
    EXPECT_EQ(DeletePath(keyl, "a.q"), "<break>");
    EXPECT_EQ(GetText(keyl, "a.q"), "<break>");
    ASSERT_NE(keyl->bytes, nullptr);
    EXPECT_EQ(keyl->bytes, before);
    EXPECT_EQ(TextOf(keyl), "{a {{b 1}}}  {c 2}");
}

/*
 * A keyed list held in two places: every change through one holder leaves
 * the other one as it was, at every level the path passes.
 */
TEST(KeylCopyOnWrite, SharedLevelsAreCopiedBeforeChange)
{
    const char text[] = "{a {{b {{c 1}}} {e 5}}} {x 2}";
    ObjRef src(Str(text));
    ASSERT_EQ(GetText(src, "a.b.c"), "1");      /* parses every level */
    Tcl_Obj *levelA = NULL, *levelB = NULL;
    ASSERT_EQ(TclX_KeyedListGet(unitInterp, src, "a", &levelA), TCL_OK);
    ASSERT_EQ(TclX_KeyedListGet(unitInterp, src, "a.b", &levelB), TCL_OK);
    ASSERT_EQ(levelA->typePtr, &keyedListType);
    ASSERT_EQ(levelB->typePtr, &keyedListType);

    struct { const char *op; const char *path; const char *want; } steps[] = {
        {"set", "a.b.c", "{a {{b {{c 9}}} {e 5}}} {x 2}"},
        {"set", "a.b.d", "{a {{b {{c 9} {d 9}}} {e 5}}} {x 2}"},
        {"del", "a.e", "{a {{b {{c 9} {d 9}}}}} {x 2}"},
        {"del", "a.b.c", "{a {{b {{d 9}}}}} {x 2}"},
        {"del", "a.b.d", "{x 2}"},
    };
    ObjRef copy(Tcl_DuplicateObj(src));
    for (const auto &s : steps) {
        SCOPED_TRACE(std::string(s.op) + " " + s.path);
        std::string got = std::string(s.op) == "set"
                ? SetPath(copy, s.path, "9") : DeletePath(copy, s.path);
        ASSERT_EQ(got, "");
        EXPECT_EQ(TextOf(copy), s.want);
        /* The source, its levels and what they hold are untouched. */
        Tcl_InvalidateStringRep(src);
        Tcl_InvalidateStringRep(levelA);
        Tcl_InvalidateStringRep(levelB);
        EXPECT_EQ(TextOf(src), text);
        EXPECT_EQ(TextOf(levelA), "{b {{c 1}}} {e 5}");
        EXPECT_EQ(TextOf(levelB), "{c 1}");
        Tcl_Obj *now = NULL;
        ASSERT_EQ(TclX_KeyedListGet(unitInterp, src, "a", &now), TCL_OK);
        EXPECT_EQ(now, levelA);
        ASSERT_EQ(TclX_KeyedListGet(unitInterp, src, "a.b", &now), TCL_OK);
        EXPECT_EQ(now, levelB);
    }
}

TEST(KeylCopyOnWrite, UnsharedLevelsChangeInPlace)
{
    ObjRef keyl(Str("{a {{b 1}}}"));
    Tcl_Obj *levelA = NULL;
    ASSERT_EQ(TclX_KeyedListGet(unitInterp, keyl, "a.b", &levelA), TCL_OK);
    ASSERT_EQ(TclX_KeyedListGet(unitInterp, keyl, "a", &levelA), TCL_OK);
    ASSERT_EQ(SetPath(keyl, "a.c", "2"), "");
    Tcl_Obj *after = NULL;
    ASSERT_EQ(TclX_KeyedListGet(unitInterp, keyl, "a", &after), TCL_OK);
    EXPECT_EQ(after, levelA);
    EXPECT_EQ(TextOf(levelA), "{b 1} {c 2}");

    /* A level held by an outside owner is copied, and the owner keeps its. */
    ObjRef outside(levelA);
    ASSERT_EQ(SetPath(keyl, "a.d", "3"), "");
    ASSERT_EQ(TclX_KeyedListGet(unitInterp, keyl, "a", &after), TCL_OK);
    EXPECT_NE(after, levelA);
    EXPECT_EQ(TextOf(after), "{b 1} {c 2} {d 3}");
    EXPECT_EQ(TextOf(outside), "{b 1} {c 2}");
    EXPECT_EQ(outside->refCount, 1);
}

/* Restores the type record and the version that the tests below change. */
struct KeylInitFixture : ::testing::Test {
    Tcl_SetFromAnyProc *savedSetFromAny = keyedListType.setFromAnyProc;
    int savedVersion = threadTclVersion;
    ~KeylInitFixture() override {
        keyedListType.setFromAnyProc = savedSetFromAny;
        threadTclVersion = savedVersion;
    }
};

TEST_F(KeylInitFixture, RegistersTheTypeBeforeNine)
{
#if TCL_MAJOR_VERSION >= 9
    GTEST_SKIP() << "a build for Tcl 9 never runs in an 8.x core";
#endif
    threadTclVersion = 86;
    TclX_KeyedListInit(unitInterp);
    TclX_KeyedListInit(unitInterp);
    EXPECT_EQ(Tcl_GetObjType("keyedList"), &keyedListType);
    EXPECT_NE(keyedListType.setFromAnyProc, nullptr);
    ObjRef obj(Str("{a 1}"));
    ASSERT_EQ(Tcl_ConvertToType(unitInterp, obj, &keyedListType), TCL_OK);
    EXPECT_EQ(Describe(obj), "a=1");
    ObjRef bad(Str("a"));
    Tcl_ResetResult(unitInterp);
    EXPECT_EQ(Tcl_ConvertToType(unitInterp, bad, &keyedListType), TCL_ERROR);
    EXPECT_EQ(ResultText(), "keyed list entry must be a two element list, found \"a\"");
}

TEST_F(KeylInitFixture, NineAndLaterConvertWithoutTheType)
{
    threadTclVersion = 90;
    TclX_KeyedListInit(unitInterp);
    EXPECT_EQ(keyedListType.setFromAnyProc, nullptr);
    ObjRef keyl(Str("{a {{b 1}}}"));
    EXPECT_EQ(GetText(keyl, "a.b"), "1");
    EXPECT_EQ(SetPath(keyl, "a.c", "2"), "");
    EXPECT_EQ(TextOf(keyl), "{a {{b 1} {c 2}}}");
    ObjRef bad(Str("hello"));
    EXPECT_EQ(GetText(bad, "a"), std::string("<error: ") + helloMessage + ">");
}

} // namespace
