/*
 * keyl_type.cpp --
 *
 *	The keyedList object type: parsing and its messages, the string form,
 *	slot growth, entry order, duplicate keys and copies within a thread.
 */

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lanyx.h"
#include "shared/sv.h"
#include "keyl_support.h"

namespace {

/* Frees an object that nothing holds a reference to. */
void KeylDiscardForTest(Tcl_Obj *obj)
{
    Tcl_IncrRefCount(obj);
    Tcl_DecrRefCount(obj);
}

/*
 * Initialises the package in unitInterp once: Sv_Init registers the keyed
 * list type and its duplicator for copies that go to other threads.
 */
struct KeylEnvironment : ::testing::Environment {
    void SetUp() override { ASSERT_EQ(Lanyx_Init(unitInterp), TCL_OK); }
};
::testing::Environment *const keylEnvironment =
        ::testing::AddGlobalTestEnvironment(new KeylEnvironment);

const char dotMessage[] =
        "keyed list key may not contain a \".\"; it is used as a separator in key paths";
const char emptyMessage[] = "keyed list key may not be an empty string";
const char binaryMessage[] = "keyed list key may not be a binary string";

struct ParseCase {
    const char *text;
    bool ok;
    const char *want;       /* Describe() of the result, or the error message */
};

const ParseCase parseCases[] = {
    {"", true, ""},
    {"{a 1} {b 2}", true, "a=1 b=2"},
    {"{a 1} {a 2}", true, "a=1 a=2"},
    {"{b {x y}} {a {}}", true, "b=x y a="},
    {"{a {{b 1}}}", true, "a={b 1}"},
    {"a b", false, "keyed list entry must be a two element list, found \"a\""},
    {"{a 1 2}", false, "keyed list entry must be a two element list, found \"a 1 2\""},
    {"{a 1} {}", false, "keyed list entry must be a two element list, found \"\""},
    {"{a {b}c}", false, "keyed list entry not a valid list, found \"a {b}c\""},
    {"{a.b 1}", false, dotMessage},
    {"{a 1} {.x 1}", false, dotMessage},
    {"{{} 1}", false, emptyMessage},
    {"{a", false, "unmatched open brace in list"},
};

TEST(KeylParse, TableOfTexts)
{
    for (const ParseCase &c : parseCases) {
        SCOPED_TRACE(c.text);
        ObjRef obj(Str(c.text));
        Tcl_ResetResult(unitInterp);
        int code = TclX_SetKeyedListFromAny(unitInterp, obj);
        ASSERT_EQ(code, c.ok ? TCL_OK : TCL_ERROR) << ResultText();
        /* Parsing, good or bad, never touches the text. */
        EXPECT_EQ(TextOf(obj), c.text);
        if (c.ok) {
            ASSERT_EQ(obj->typePtr, &keyedListType);
            EXPECT_EQ(Describe(obj), c.want);
        } else {
            EXPECT_NE(obj->typePtr, &keyedListType);
            EXPECT_EQ(ResultText(), c.want);
        }
    }
}

TEST(KeylParse, FailureWithoutInterpreter)
{
    for (const char *text : {"a b", "{a {b}c}", "{a.b 1}", "{a"}) {
        SCOPED_TRACE(text);
        ObjRef obj(Str(text));
        EXPECT_EQ(TclX_SetKeyedListFromAny(NULL, obj), TCL_ERROR);
        EXPECT_EQ(TextOf(obj), text);
    }
}

TEST(KeylParse, SlotArrayAndValueCopies)
{
    ObjRef empty(Str(""));
    ASSERT_EQ(TclX_SetKeyedListFromAny(unitInterp, empty), TCL_OK);
    EXPECT_EQ(KeyedListRepOf(empty)->capacity, 0);
    EXPECT_EQ(KeyedListRepOf(empty)->items, nullptr);

    /* A value made of objects: the parsed entries hold copies, not them. */
    ObjRef one(Str("1"));
    Tcl_Obj *pairA[2] = {Str("a"), one};
    Tcl_Obj *pairB[2] = {Str("b"), Str("2")};
    Tcl_Obj *pairs[2] = {Tcl_NewListObj(2, pairA), Tcl_NewListObj(2, pairB)};
    ObjRef two(Tcl_NewListObj(2, pairs));
    ASSERT_EQ(TclX_SetKeyedListFromAny(unitInterp, two), TCL_OK);
    KeyedListRep *rep = KeyedListRepOf(two);
    EXPECT_EQ(rep->capacity, 18);
    EXPECT_EQ(rep->size, 2);
    EXPECT_NE(rep->items[0].value, one.obj);
    EXPECT_EQ(TextOf(rep->items[0].value), "1");
    EXPECT_EQ(rep->items[0].value->refCount, 1);
    /* The list representation, and with it its hold on one, is gone. */
    EXPECT_EQ(one->refCount, 1);
}

TEST(KeylParse, KeyWithNulByte)
{
    Tcl_Obj *pair[2] = {Tcl_NewStringObj("a\0b", 3), Str("1")};
    Tcl_Obj *entry = Tcl_NewListObj(2, pair);
    ObjRef obj(Tcl_NewListObj(1, &entry));
    Tcl_ResetResult(unitInterp);
    EXPECT_EQ(TclX_SetKeyedListFromAny(unitInterp, obj), TCL_ERROR);
    EXPECT_EQ(ResultText(), binaryMessage);
}

TEST(KeylValidateKey, ChecksInOrder)
{
    struct { const char *key; int len; int dots; const char *want; } cases[] = {
        {"abc", 3, 0, ""},
        {"a.b", 3, 1, ""},
        {"a.b", 3, 0, dotMessage},
        {"", 0, 0, emptyMessage},
        {"", 0, 1, emptyMessage},
        {"a\0.", 3, 0, binaryMessage},  /* binary before dots */
        {"\0", 1, 0, binaryMessage},    /* binary before empty */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key, (size_t)c.len));
        Tcl_SetResult(unitInterp, (char *)"stale", TCL_STATIC);
        int code = TclX_ValidateKey(unitInterp, c.key, c.len, c.dots);
        EXPECT_EQ(code, c.want[0] ? TCL_ERROR : TCL_OK);
        EXPECT_EQ(ResultText(), c.want[0] ? c.want : "stale");
    }
}

TEST(KeylFind, ComponentsAndRest)
{
    ObjRef obj(Str("{a 1} {ab 2} {b 3} {a 4}"));
    ASSERT_EQ(TclX_SetKeyedListFromAny(unitInterp, obj), TCL_OK);
    KeyedListRep *rep = KeyedListRepOf(obj);
    struct { const char *path; int index; int len; const char *rest; } cases[] = {
        {"a", 0, 1, NULL},          /* first of the duplicate keys */
        {"ab", 1, 2, NULL},
        {"b.c.d", 2, 1, "c.d"},
        {"a.", 0, 1, ""},
        {"abc", -1, 3, NULL},       /* a key is matched in full ... */
        {"A", -1, 1, NULL},         /* ... and case-sensitively */
        {"", -1, 0, NULL},
        {".a", -1, 0, "a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        int len = -7;
        const char *rest = "unset";
        EXPECT_EQ(TclX_FindKeyedListEntry(rep, c.path, &len, &rest), c.index);
        EXPECT_EQ(len, c.len);
        if (c.rest == NULL) {
            EXPECT_EQ(rest, nullptr);
        } else {
            ASSERT_NE(rest, nullptr);
            EXPECT_STREQ(rest, c.rest);
        }
        EXPECT_EQ(TclX_FindKeyedListEntry(rep, c.path, NULL, NULL), c.index);
    }
}

TEST(KeylStringForm, CanonicalAfterChanges)
{
    ObjRef keyl(TclX_NewKeyedListObj());
    EXPECT_EQ(keyl->refCount, 1);
    EXPECT_EQ(TextOf(keyl), "");
    ASSERT_EQ(TclX_KeyedListSet(unitInterp, keyl, "a", Str("1")), TCL_OK);
    ASSERT_EQ(TclX_KeyedListSet(unitInterp, keyl, "b", Str("x y")), TCL_OK);
    EXPECT_EQ(TextOf(keyl), "{a 1} {b {x y}}");
    ASSERT_EQ(TclX_KeyedListSet(unitInterp, keyl, "c.d", Str("2")), TCL_OK);
    EXPECT_EQ(TextOf(keyl), "{a 1} {b {x y}} {c {{d 2}}}");
    ASSERT_EQ(TclX_KeyedListDelete(unitInterp, keyl, "a"), TCL_OK);
    EXPECT_EQ(TextOf(keyl), "{b {x y}} {c {{d 2}}}");
    ASSERT_EQ(TclX_KeyedListDelete(unitInterp, keyl, "b"), TCL_OK);
    ASSERT_EQ(TclX_KeyedListDelete(unitInterp, keyl, "c"), TCL_OK);
    EXPECT_EQ(TextOf(keyl), "");

    /* Odd keys and values are quoted by the list rules and read back. */
    ASSERT_EQ(TclX_KeyedListSet(unitInterp, keyl, "sp ace", Str("{")), TCL_OK);
    ASSERT_EQ(TclX_KeyedListSet(unitInterp, keyl, "q\"", Str("$x [y]")), TCL_OK);
    ObjRef reread(Str(Tcl_GetString(keyl)));
    ASSERT_EQ(TclX_SetKeyedListFromAny(unitInterp, reread), TCL_OK);
    EXPECT_EQ(Describe(reread), "sp ace={ q\"=$x [y]");
}

TEST(KeylStringForm, TextKeptUntilChanged)
{
    const char text[] = "  {a 1}\n  {b   2}  ";
    ObjRef obj(Str(text));
    EXPECT_EQ(GetText(obj, "b"), "2");
    EXPECT_EQ(TextOf(obj), text);
    ASSERT_EQ(TclX_KeyedListSet(unitInterp, obj, "b", Str("3")), TCL_OK);
    EXPECT_EQ(TextOf(obj), "{a 1} {b 3}");
}

TEST(KeylStringForm, ManyEntries)
{
    /* More entries than the string form collects on the stack. */
    for (int count : {31, 32, 33, 100}) {
        SCOPED_TRACE(count);
        ObjRef keyl(TclX_NewKeyedListObj());
        std::string want;
        for (int i = 0; i < count; i++) {
            std::string key = "k" + std::to_string(i);
            std::string value = "v " + std::to_string(i);
            ASSERT_EQ(TclX_KeyedListSet(unitInterp, keyl, key.c_str(), Str(value.c_str())), TCL_OK);
            want += (i ? " {" : "{") + key + " {" + value + "}}";
        }
        EXPECT_EQ(TextOf(keyl), want);
    }
}

TEST(KeylSlots, GrowthAndOrder)
{
    ObjRef keyl(TclX_NewKeyedListObj());
    KeyedListRep *rep = KeyedListRepOf(keyl);
    EXPECT_EQ(rep->capacity, 0);
    EXPECT_EQ(rep->items, nullptr);
    std::vector<int> capacities;
    for (int i = 0; i < 18; i++) {
        std::string key = "k" + std::to_string(i);
        ASSERT_EQ(TclX_KeyedListSet(unitInterp, keyl, key.c_str(), Str("v")), TCL_OK);
        capacities.push_back(KeyedListRepOf(keyl)->capacity);
    }
    EXPECT_EQ(capacities.front(), 17);      /* shortfall 1, plus 16 */
    EXPECT_EQ(capacities[16], 17);
    EXPECT_EQ(capacities.back(), 34);

    /* Deleting keeps the order of the rest and never shrinks the array. */
    ObjRef three(Str("{a 1} {b 2} {c 3}"));
    ASSERT_EQ(TclX_KeyedListDelete(unitInterp, three, "a"), TCL_OK);
    EXPECT_EQ(Describe(three), "b=2 c=3");
    EXPECT_EQ(KeyedListRepOf(three)->capacity, 19);
    ASSERT_EQ(TclX_KeyedListSet(unitInterp, three, "a", Str("4")), TCL_OK);
    ASSERT_EQ(TclX_KeyedListSet(unitInterp, three, "b", Str("5")), TCL_OK);
    EXPECT_EQ(Describe(three), "b=5 c=3 a=4");  /* new keys last, old keep their slot */
    ASSERT_EQ(TclX_KeyedListDelete(unitInterp, three, "c"), TCL_OK);
    EXPECT_EQ(Describe(three), "b=5 a=4");
}

TEST(KeylSlots, DuplicateKeys)
{
    ObjRef keyl(Str("{a 1} {b 2} {a 3}"));
    EXPECT_EQ(GetText(keyl, "a"), "1");
    ASSERT_EQ(TclX_KeyedListSet(unitInterp, keyl, "a", Str("9")), TCL_OK);
    EXPECT_EQ(Describe(keyl), "a=9 b=2 a=3");
    ASSERT_EQ(TclX_KeyedListDelete(unitInterp, keyl, "a"), TCL_OK);
    EXPECT_EQ(GetText(keyl, "a"), "3");
    EXPECT_EQ(TextOf(keyl), "{b 2} {a 3}");
}

TEST(KeylCopy, WithinThreadSharesValues)
{
    ObjRef src(Str("{a 1} {b {{c 2}}}"));
    EXPECT_EQ(GetText(src, "b.c"), "2");        /* nested level parsed too */
    ObjRef copy(Tcl_DuplicateObj(src));
    ASSERT_EQ(copy->typePtr, &keyedListType);
    KeyedListRep *s = KeyedListRepOf(src);
    KeyedListRep *c = KeyedListRepOf(copy);
    ASSERT_NE(s, c);
    EXPECT_EQ(c->capacity, s->capacity);
    ASSERT_EQ(c->size, 2);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(c->items[i].value, s->items[i].value);
        EXPECT_EQ(c->items[i].value->refCount, 2);
        EXPECT_NE(c->items[i].keyText, s->items[i].keyText);
        EXPECT_STREQ(c->items[i].keyText, s->items[i].keyText);
    }
    EXPECT_EQ(TextOf(copy), TextOf(src));

    /* A copy of an empty list has no slot array either. */
    ObjRef empty(TclX_NewKeyedListObj());
    ObjRef emptyCopy(Tcl_DuplicateObj(empty));
    EXPECT_EQ(KeyedListRepOf(emptyCopy)->items, nullptr);
    EXPECT_EQ(TextOf(emptyCopy), "");
}

/*
 * Every object reachable from a's representation, at any depth, is absent
 * from b's, and the two have the same keys, capacities and texts.
 */
void ExpectNothingShared(Tcl_Obj *a, Tcl_Obj *b, const std::string &where)
{
    SCOPED_TRACE(where);
    ASSERT_NE(a, b);
    ASSERT_EQ(a->typePtr, &keyedListType);
    ASSERT_EQ(b->typePtr, &keyedListType);
    KeyedListRep *ra = KeyedListRepOf(a);
    KeyedListRep *rb = KeyedListRepOf(b);
    ASSERT_NE(ra, rb);
    EXPECT_EQ(ra->capacity, rb->capacity);
    ASSERT_EQ(ra->size, rb->size);
    for (int i = 0; i < ra->size; i++) {
        EXPECT_STREQ(ra->items[i].keyText, rb->items[i].keyText);
        EXPECT_NE(ra->items[i].keyText, rb->items[i].keyText);
        Tcl_Obj *va = ra->items[i].value;
        Tcl_Obj *vb = rb->items[i].value;
        EXPECT_NE(va, vb);
        EXPECT_EQ(va->refCount, 1);
        EXPECT_EQ(vb->refCount, 1);
        EXPECT_EQ(TextOf(va), TextOf(vb));
        if (va->typePtr == &keyedListType) {
            ExpectNothingShared(va, vb, where + "." + ra->items[i].keyText);
        }
    }
}

TEST(KeylCopy, ForAnotherThreadSharesNothing)
{
    const char text[] = "{a {{b {{c 1}}} {d {x y}}}} {e {}} {f 2}";
    ObjRef src(Str(text));
    ASSERT_EQ(GetText(src, "a.b.c"), "1");      /* parse a and a.b too */
    ASSERT_EQ(KeysText(src, "e"), "");          /* and the empty e */

    ObjRef copy(Sv_DuplicateObj(src));
    ExpectNothingShared(src, copy, "top");
    EXPECT_EQ(TextOf(copy), text);

    /* Changing the copy at every depth leaves the source as it was. */
    ASSERT_EQ(TclX_KeyedListSet(unitInterp, copy, "a.b.c", Str("9")), TCL_OK);
    ASSERT_EQ(TclX_KeyedListSet(unitInterp, copy, "e.n", Str("3")), TCL_OK);
    ASSERT_EQ(TclX_KeyedListDelete(unitInterp, copy, "a.d"), TCL_OK);
    EXPECT_EQ(TextOf(copy), "{a {{b {{c 9}}}}} {e {{n 3}}} {f 2}");
    Tcl_Obj *levelB = NULL;
    ASSERT_EQ(TclX_KeyedListGet(unitInterp, src, "a.b", &levelB), TCL_OK);
    Tcl_InvalidateStringRep(levelB);
    EXPECT_EQ(TextOf(levelB), "{c 1}");
    EXPECT_EQ(GetText(src, "a.d"), "x y");
    EXPECT_EQ(KeysText(src, "e"), "");
    Tcl_InvalidateStringRep(src);
    EXPECT_EQ(TextOf(src), text);

    /* A copy of a list whose text is not current carries none either. */
    ObjRef changed(Str("{k v}"));
    ASSERT_EQ(TclX_KeyedListSet(unitInterp, changed, "k", Str("w")), TCL_OK);
    ObjRef changedCopy(Sv_DuplicateObj(changed));
    EXPECT_EQ(changedCopy->bytes, nullptr);
    EXPECT_EQ(TextOf(changedCopy), "{k w}");
}

/*
 * Keyed lists and Tcl lists nested alternately, depth levels deep, bottom
 * up and without string forms: keyed list {k <below>}, list [list <below>].
 */
Tcl_Obj *MixedNesting(int depth)
{
    Tcl_Obj *cur = Str("leaf");
    for (int i = 0; i < depth; i++) {
        if (i % 2 == 0) {
            Tcl_Obj *keyl = TclX_NewKeyedListObj();
            EXPECT_EQ(TclX_KeyedListSet(unitInterp, keyl, "k", cur), TCL_OK);
            cur = keyl;
        } else {
            cur = Tcl_NewListObj(1, &cur);
        }
    }
    return cur;
}

/* The text of MixedNesting(depth), built from strings level by level. */
std::string MixedNestingText(int depth)
{
    ObjRef text(Str("leaf"));
    Tcl_Obj *cur = text;
    Tcl_IncrRefCount(cur);
    for (int i = 0; i < depth; i++) {
        Tcl_Obj *inner = Str(Tcl_GetString(cur));
        Tcl_Obj *level;
        if (i % 2 == 0) {
            Tcl_Obj *pair[2] = {Str("k"), inner};
            Tcl_Obj *pairList = Tcl_NewListObj(2, pair);
            level = Tcl_NewListObj(1, &pairList);
        } else {
            level = Tcl_NewListObj(1, &inner);
        }
        Tcl_Obj *flat = Str(Tcl_GetString(level));
        KeylDiscardForTest(level);
        Tcl_IncrRefCount(flat);
        Tcl_DecrRefCount(cur);
        cur = flat;
    }
    std::string out = Tcl_GetString(cur);
    Tcl_DecrRefCount(cur);
    return out;
}

TEST(KeylDeep, StringFormOfADeepNestingWithoutRecursion)
{
    /* Tcl's list code would build these texts one C frame per level. Odd: a keyed list on top. */
    constexpr int depth = 10001;
    ObjRef top(MixedNesting(depth));
    EXPECT_EQ(TextOf(top), MixedNestingText(depth));
    /* The levels' own texts were made only for this and are gone again. */
    Tcl_Obj *below = KeyedListRepOf(top)->items[0].value;
    EXPECT_EQ(below->bytes, nullptr);
}

TEST(KeylDeep, CopyForAnotherThreadOfADeepNesting)
{
    constexpr int depth = 100000;
    ObjRef top(MixedNesting(depth));
    ObjRef copy(Sv_DuplicateObj(top));
    /* Level by level: the same types and keys, never the same object. */
    Tcl_Obj *from = top, *to = copy;
    int level = depth;
    while (level > 0 && from != to) {
        ASSERT_EQ(from->typePtr, to->typePtr) << "level " << level;
        if (from->typePtr == &keyedListType) {
            ASSERT_EQ(KeyedListRepOf(to)->size, 1);
            ASSERT_STREQ(KeyedListRepOf(to)->items[0].keyText, "k");
            from = KeyedListRepOf(from)->items[0].value;
            to = KeyedListRepOf(to)->items[0].value;
        } else {
            Tcl_Obj **fromv, **tov;
            Tcl_Size fromc, toc;
            ASSERT_EQ(Tcl_ListObjGetElements(NULL, from, &fromc, &fromv), TCL_OK);
            ASSERT_EQ(Tcl_ListObjGetElements(NULL, to, &toc, &tov), TCL_OK);
            ASSERT_EQ(toc, 1);
            from = fromv[0];
            to = tov[0];
        }
        level--;
    }
    EXPECT_EQ(level, 0);
    EXPECT_NE(from, to);
    EXPECT_EQ(TextOf(to), "leaf");
}

} // namespace
