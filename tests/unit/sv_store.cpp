/*
 * sv_store.cpp --
 *
 *	Internals of the shared-variable store that scripts cannot see: the
 *	bucket hash, the container blocks and their reuse, value copying, the
 *	write-through to a back-end and its refusals, the teardown at exit, and
 *	cross-thread behaviour with interpreters in several std::threads.
 *	"Still blocked" is observed by giving the other thread time to get in;
 *	"got in" is awaited with a deadline, so a fault fails instead of hanging.
 */

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "unitHelpers.h"

#include "shared/sv.h"

namespace {

using namespace std::chrono_literals;
using unit::WaitUntil;
using unit::Settle;

/* The package in the unit interpreter, once. */
Tcl_Interp *PackageInterp()
{
    static bool loaded = false;
    if (!loaded) {
        EXPECT_EQ(Lanyx_Init(unitInterp), TCL_OK);
        loaded = true;
    }
    return unitInterp;
}

/* Evaluates script in interp; the result text, or "ERROR: " + message. */
std::string Eval(Tcl_Interp *interp, const std::string &script)
{
    int rc = Tcl_EvalEx(interp, script.c_str(), -1, 0);
    std::string result = Tcl_GetStringResult(interp);
    return rc == TCL_OK ? result : "ERROR: " + result;
}

/* Runs body in a new std::thread with an interpreter of its own that has the package. */
std::thread InterpThread(std::function<void(Tcl_Interp *)> body)
{
    PackageInterp();
    return std::thread([body] {
        Tcl_Interp *interp = Tcl_CreateInterp();
        Lanyx_Init(interp);
        body(interp);
        Tcl_DeleteInterp(interp);
        Tcl_FinalizeThread();
    });
}

/* ---- the bucket hash --------------------------------------------------- */

TEST(SvHash, BucketsOfNames)
{
    struct { const char *name; unsigned bucket; } cases[] = {
        {"ab", 14}, {"xb", 14}, {"ba", 5}, {"abc", 25}, {"counters", 29},
        {"", 0}, {"q", 0},
        /* bytes above 127 count as negative: read unsigned, "a\xc3\xa9" would give 18 */
        {"a\xc3\xa9", 15}, {"x\xff", 26},
    };
    for (auto &c : cases) {
        EXPECT_EQ(SvBucketIndex(c.name), c.bucket) << c.name;
    }
}

TEST(SvStore, ArrayLivesInTheBucketOfItsName)
{
    Tcl_Interp *interp = PackageInterp();
    for (const char *name : {"ab", "xb", "ba", "counters"}) {
        SharedArray *array = SvLockArray(interp, name, SV_CREATE_ARRAY);
        ASSERT_NE(array, nullptr);
        EXPECT_EQ(array->bucket, &svBuckets[SvBucketIndex(name)]) << name;
        EXPECT_EQ(Tcl_GetHashValue(array->nameEntry), array);
        SvUnlockArray(array);
    }
    SharedArray *missing = SvLockArray(interp, "unit-missing", 0);
    EXPECT_EQ(missing, nullptr);
    EXPECT_STREQ(Tcl_GetStringResult(interp), "\"unit-missing\" is not a thread shared array");
    Tcl_ResetResult(interp);
    EXPECT_EQ(SvLockArray(interp, "unit-missing", SV_NO_MESSAGE), nullptr);
    EXPECT_STREQ(Tcl_GetStringResult(interp), "");
    Eval(interp, "tsv::unset ab; tsv::unset xb; tsv::unset ba; tsv::unset counters");
}

/* A name of a bucket no other case uses: "\xc3\xa9t\xc3\xa9" falls into bucket 7. */
constexpr const char *blockArray = "\xc3\xa9t\xc3\xa9";
static_assert(SvBucketIndex("\xc3\xa9t\xc3\xa9") == 7);

TEST(SvStore, ContainersComeInBlocksAndAreReusedNewestFirst)
{
    Tcl_Interp *interp = PackageInterp();
    SharedArray *array = SvLockArray(interp, blockArray, SV_CREATE_ARRAY);
    ASSERT_NE(array, nullptr);
    StoreBucket *bucket = array->bucket;
    ASSERT_EQ(bucket->freeContainers, nullptr) << "bucket 7 must be unused by other cases";

    std::vector<Container *> got;
    for (int i = 0; i < SV_CONTAINER_BLOCK + 1; i++) {
        got.push_back(SvAcquireContainer(array, std::to_string(i).c_str(), SV_CREATE_ELEMENT));
        ASSERT_NE(got.back(), nullptr);
    }
    /* The first block is handed out from its last container down to its first. */
    Container *first = got[SV_CONTAINER_BLOCK - 1];
    EXPECT_EQ(first->blockStart, first);
    for (int i = 0; i < SV_CONTAINER_BLOCK; i++) {
        EXPECT_EQ(got[i], first + (SV_CONTAINER_BLOCK - 1 - i));
        EXPECT_EQ(got[i]->bucket, bucket);
        EXPECT_EQ(got[i]->array, array);
    }
    /* The 101st element opens a second block. */
    Container *second = got[SV_CONTAINER_BLOCK];
    EXPECT_TRUE(second < first || second >= first + SV_CONTAINER_BLOCK);
    Container *secondStart = second - (SV_CONTAINER_BLOCK - 1);
    EXPECT_EQ(secondStart->blockStart, secondStart);
    EXPECT_EQ(second->blockStart, nullptr);

    /* Freed containers go to the front of the free list. */
    EXPECT_EQ(SvDeleteContainer(got[10]), TCL_OK);
    EXPECT_EQ(SvDeleteContainer(got[20]), TCL_OK);
    EXPECT_EQ(got[20]->array, nullptr);
    EXPECT_EQ(got[20]->value, nullptr);
    EXPECT_EQ(SvAcquireContainer(array, "new1", SV_CREATE_ELEMENT), got[20]);
    EXPECT_EQ(SvAcquireContainer(array, "new2", SV_CREATE_ELEMENT), got[10]);
    EXPECT_EQ(SvAcquireContainer(array, "20", 0), nullptr);

    /* SvDeleteArray frees the array but leaves its bucket locked. */
    EXPECT_EQ(SvDeleteArray(array), TCL_OK);
    bucket->bucketLock.Unlock();
}

/* ---- copying ----------------------------------------------------------- */

TEST(SvCopy, PlainTypesKeepTypeWithoutString)
{
    PackageInterp();
    Tcl_Obj *values[] = {Tcl_NewWideIntObj(-42), Tcl_NewDoubleObj(2.5)};
    for (Tcl_Obj *v : values) {
        Tcl_IncrRefCount(v);
        Tcl_Obj *copy = Sv_DuplicateObj(v);
        EXPECT_EQ(copy->refCount, 0);
        EXPECT_EQ(copy->typePtr, v->typePtr);
        EXPECT_EQ(copy->bytes, nullptr);
        Tcl_IncrRefCount(copy);
        EXPECT_STREQ(Tcl_GetString(copy), Tcl_GetString(v));
        Tcl_DecrRefCount(copy);
        Tcl_DecrRefCount(v);
    }
}

TEST(SvCopy, StringsAreCopiedExactlyAndEmptyStringIsShared)
{
    PackageInterp();
    Tcl_Obj *src = Tcl_NewStringObj("a\0b", 3);
    Tcl_IncrRefCount(src);
    Tcl_Obj *copy = Sv_DuplicateObj(src);
    Tcl_IncrRefCount(copy);
    EXPECT_NE(copy->bytes, src->bytes);
    EXPECT_EQ(copy->length, 3);
    EXPECT_EQ(memcmp(copy->bytes, "a\0b", 4), 0);
    Tcl_DecrRefCount(copy);
    Tcl_DecrRefCount(src);

    Tcl_Obj *empty = Tcl_NewObj();
    Tcl_IncrRefCount(empty);
    copy = Sv_DuplicateObj(empty);
    EXPECT_NE(Sv_tclEmptyStringRep, nullptr);
    EXPECT_EQ(copy->bytes, Sv_tclEmptyStringRep);
    EXPECT_EQ(copy->typePtr, nullptr);
    Tcl_IncrRefCount(copy);
    Tcl_DecrRefCount(copy);
    Tcl_DecrRefCount(empty);
}

TEST(SvCopy, OtherTypesTravelAsTheirString)
{
    Tcl_Interp *interp = PackageInterp();
    /* A dictionary has its own duplicate procedure but no registered one. */
    ASSERT_EQ(Tcl_EvalEx(interp, "dict create a {b c} d e", -1, 0), TCL_OK);
    Tcl_Obj *src = Tcl_GetObjResult(interp);
    Tcl_IncrRefCount(src);
    Tcl_InvalidateStringRep(src);
    ASSERT_NE(src->typePtr, nullptr);
    Tcl_Obj *copy = Sv_DuplicateObj(src);
    Tcl_IncrRefCount(copy);
    EXPECT_EQ(copy->typePtr, nullptr);
    ASSERT_NE(src->bytes, nullptr) << "the source's string is generated";
    EXPECT_STREQ(copy->bytes, src->bytes);
    EXPECT_NE(copy->bytes, src->bytes);
    Tcl_DecrRefCount(copy);
    Tcl_DecrRefCount(src);
}

/* Collects every object of a list value down to its leaves. */
void CollectObjs(Tcl_Obj *obj, std::vector<Tcl_Obj *> &out)
{
    out.push_back(obj);
    Tcl_Size n;
    Tcl_Obj **elems;
    if (obj->typePtr != NULL && strcmp(obj->typePtr->name, "list") == 0
            && Tcl_ListObjGetElements(NULL, obj, &n, &elems) == TCL_OK) {
        for (int i = 0; i < n; i++) {
            CollectObjs(elems[i], out);
        }
    }
}

/*
 * The list commands' arguments go into the store, and their results come
 * out of it, as copies: no object of the caller's is held by the stored
 * value, and no object of the stored value reaches the caller. (Scripts
 * cannot see this: Tcl's copy-on-write hides sharing from them.)
 */
TEST(SvCopy, ListCommandsShareNoObjectWithTheStore)
{
    Tcl_Interp *interp = PackageInterp();
    ASSERT_EQ(Tcl_EvalEx(interp, "set ::unitInner [list x y]; tsv::lappend lv k $::unitInner",
            -1, 0), TCL_OK);
    Tcl_Obj *inner = Tcl_GetVar2Ex(interp, "::unitInner", NULL, 0);
    ASSERT_EQ(Tcl_EvalEx(interp, "tsv::lindex lv k 0", -1, 0), TCL_OK);
    Tcl_Obj *gotIndex = Tcl_GetObjResult(interp);
    Tcl_IncrRefCount(gotIndex);
    ASSERT_EQ(Tcl_EvalEx(interp, "tsv::lrange lv k 0 end", -1, 0), TCL_OK);
    Tcl_Obj *gotRange = Tcl_GetObjResult(interp);
    Tcl_IncrRefCount(gotRange);

    SharedArray *array = SvLockArray(interp, "lv", 0);
    ASSERT_NE(array, nullptr);
    Container *c = SvAcquireContainer(array, "k", 0);
    ASSERT_NE(c, nullptr);
    std::vector<Tcl_Obj *> stored, caller;
    CollectObjs(c->value, stored);
    for (Tcl_Obj *o : {inner, gotIndex, gotRange}) {
        CollectObjs(o, caller);
    }
    for (Tcl_Obj *o : stored) {
        for (Tcl_Obj *p : caller) {
            EXPECT_NE(o, p);
        }
    }
    SvUnlockArray(array);
    Tcl_DecrRefCount(gotIndex);
    Tcl_DecrRefCount(gotRange);
    Eval(interp, "tsv::unset lv; unset ::unitInner");
}

TEST(SvCopy, NestedListsShareNothingAtAnyDepth)
{
    Tcl_Interp *interp = PackageInterp();
    ASSERT_EQ(Tcl_EvalEx(interp, "list a [list b [list c d] [list]] [lreplace x 0 0] e", -1, 0),
            TCL_OK);
    Tcl_Obj *src = Tcl_GetObjResult(interp);
    Tcl_IncrRefCount(src);
    Tcl_Obj *copy = Sv_DuplicateObj(src);
    Tcl_IncrRefCount(copy);
    std::vector<Tcl_Obj *> fromSrc, fromCopy;
    CollectObjs(src, fromSrc);
    CollectObjs(copy, fromCopy);
    EXPECT_EQ(fromSrc.size(), fromCopy.size());
    for (Tcl_Obj *o : fromCopy) {
        for (Tcl_Obj *p : fromSrc) {
            EXPECT_NE(o, p);
        }
    }
    /* Change the copy's inner list in place: the source keeps its value. */
    Tcl_Obj *inner;
    ASSERT_EQ(Tcl_ListObjIndex(NULL, copy, 1, &inner), TCL_OK);
    ASSERT_EQ(inner->refCount, 1);
    Tcl_Obj *x = Tcl_NewStringObj("X", -1);
    ASSERT_EQ(Tcl_ListObjReplace(NULL, inner, 0, 1, 1, &x), TCL_OK);
    Tcl_InvalidateStringRep(copy);
    EXPECT_STREQ(Tcl_GetString(copy), "a {X {c d} {}} {} e");
    EXPECT_STREQ(Tcl_GetString(src), "a {b {c d} {}} {} e");
    /* An empty list copies as a list of its own: its internal record is not shared. */
    Tcl_Obj *one = Tcl_NewObj();
    Tcl_Obj *emptyList = Tcl_NewListObj(1, &one);
    Tcl_IncrRefCount(emptyList);
    ASSERT_EQ(Tcl_ListObjReplace(NULL, emptyList, 0, 1, 0, NULL), TCL_OK);
    ASSERT_STREQ(emptyList->typePtr->name, "list");
    Tcl_Obj *emptyCopy = Sv_DuplicateObj(emptyList);
    Tcl_IncrRefCount(emptyCopy);
    EXPECT_EQ(emptyCopy->typePtr, emptyList->typePtr);
    EXPECT_NE(emptyCopy->internalRep.twoPtrValue.ptr1, emptyList->internalRep.twoPtrValue.ptr1);
    Tcl_Size n = -1;
    EXPECT_EQ(Tcl_ListObjLength(NULL, emptyCopy, &n), TCL_OK);
    EXPECT_EQ(n, 0);
    EXPECT_STREQ(Tcl_GetString(emptyCopy), "");
    Tcl_DecrRefCount(emptyCopy);
    Tcl_DecrRefCount(emptyList);
    Tcl_DecrRefCount(copy);
    Tcl_DecrRefCount(src);
}

/* A made-up type whose value holds an object, with a registered duplicator. */
int dupCalls = 0;
int newerDupCalls = 0;
void HolderFree(Tcl_Obj *obj)
{
    Tcl_DecrRefCount((Tcl_Obj *)obj->internalRep.twoPtrValue.ptr1);
}
void HolderDup(Tcl_Obj *src, Tcl_Obj *copy);
void HolderString(Tcl_Obj *obj)
{
    Tcl_Obj *inner = (Tcl_Obj *)obj->internalRep.twoPtrValue.ptr1;
    Tcl_Size length;
    const char *text = Tcl_GetStringFromObj(inner, &length);
    obj->bytes = LanyxTclAlloc(length + 1);
    memcpy(obj->bytes, text, length + 1);
    obj->length = length;
}
const Tcl_ObjType holderType = {"unitHolder", HolderFree, HolderDup, HolderString, NULL,
    TCL_OBJTYPE_V0};
void HolderDup(Tcl_Obj *src, Tcl_Obj *copy)
{
    Tcl_Obj *inner = (Tcl_Obj *)src->internalRep.twoPtrValue.ptr1;
    copy->internalRep.twoPtrValue.ptr1 = inner;
    Tcl_IncrRefCount(inner);
    copy->typePtr = &holderType;
}
void SharedNothingDup(Tcl_Obj *src, Tcl_Obj *copy, int *calls)
{
    (*calls)++;
    Tcl_Obj *inner = Sv_DuplicateObj((Tcl_Obj *)src->internalRep.twoPtrValue.ptr1);
    Tcl_IncrRefCount(inner);
    copy->internalRep.twoPtrValue.ptr1 = inner;
    copy->typePtr = &holderType;
}
void OlderDup(Tcl_Obj *src, Tcl_Obj *copy) { SharedNothingDup(src, copy, &dupCalls); }
void NewerDup(Tcl_Obj *src, Tcl_Obj *copy) { SharedNothingDup(src, copy, &newerDupCalls); }

TEST(SvCopy, RegisteredDuplicatorNewestWinsAndSharesNothing)
{
    PackageInterp();
    Sv_RegisterObjType(&holderType, OlderDup);
    Sv_RegisterObjType(&holderType, NewerDup);

    Tcl_Obj *src = Tcl_NewObj();
    Tcl_Obj *inner = Tcl_NewStringObj("inside", -1);
    Tcl_IncrRefCount(inner);
    src->internalRep.twoPtrValue.ptr1 = inner;
    Tcl_IncrRefCount(inner);            /* the source's own reference */
    src->typePtr = &holderType;
    Tcl_InvalidateStringRep(src);
    Tcl_IncrRefCount(src);

    Tcl_Obj *copy = Sv_DuplicateObj(src);
    Tcl_IncrRefCount(copy);
    EXPECT_EQ(newerDupCalls, 1);
    EXPECT_EQ(dupCalls, 0);
    EXPECT_EQ(copy->typePtr, &holderType);
    EXPECT_NE(copy->internalRep.twoPtrValue.ptr1, inner);
    EXPECT_EQ(inner->refCount, 2) << "the source's inner object gained no reference";
    EXPECT_STREQ(Tcl_GetString(copy), "inside");
    Tcl_DecrRefCount(copy);
    Tcl_DecrRefCount(src);
    Tcl_DecrRefCount(inner);
}

/* ---- a back-end for write-through -------------------------------------- */

struct FakeStore {
    std::mutex lock;
    std::map<std::string, std::string> data;
    std::string error;
    int deletes = 0, puts = 0, closes = 0;
    std::map<std::string, std::string>::iterator walk;
};

FakeStore *Store(ClientData h) { return (FakeStore *)h; }

bool Refused(const char *key) { return strncmp(key, "fail", 4) == 0; }

int FakeGet(ClientData h, const char *key, char **valuePtr, int *lengthPtr)
{
    std::lock_guard<std::mutex> g(Store(h)->lock);
    auto it = Store(h)->data.find(key);
    if (it == Store(h)->data.end()) {
        return 1;
    }
    *valuePtr = LanyxTclAlloc(it->second.size() + 1);
    memcpy(*valuePtr, it->second.c_str(), it->second.size() + 1);
    *lengthPtr = (int)it->second.size();
    return 0;
}
int FakePut(ClientData h, const char *key, const char *value, int length)
{
    std::lock_guard<std::mutex> g(Store(h)->lock);
    Store(h)->puts++;
    if (Refused(key)) {
        Store(h)->error = std::string("fake: refused ") + key;
        return -1;
    }
    Store(h)->data[key] = std::string(value, length);
    return 0;
}
int FakeDelete(ClientData h, const char *key)
{
    std::lock_guard<std::mutex> g(Store(h)->lock);
    Store(h)->deletes++;
    if (Refused(key)) {
        Store(h)->error = std::string("fake: refused ") + key;
        return -1;
    }
    Store(h)->data.erase(key);
    return 0;
}
int FakeClose(ClientData h)
{
    std::lock_guard<std::mutex> g(Store(h)->lock);
    Store(h)->closes++;
    return 0;
}
void FakeFree(char *data) { Tcl_Free(data); }
int FakeWalk(ClientData h, char **keyPtr, char **valuePtr, int *lengthPtr, bool first)
{
    FakeStore *s = Store(h);
    std::lock_guard<std::mutex> g(s->lock);
    if (first) {
        s->walk = s->data.begin();
    }
    if (s->walk == s->data.end()) {
        return 1;
    }
    *keyPtr = (char *)s->walk->first.c_str();
    *valuePtr = LanyxTclAlloc(s->walk->second.size() + 1);
    memcpy(*valuePtr, s->walk->second.c_str(), s->walk->second.size() + 1);
    *lengthPtr = (int)s->walk->second.size();
    ++s->walk;
    return 0;
}
int FakeFirst(ClientData h, char **k, char **v, int *l) { return FakeWalk(h, k, v, l, true); }
int FakeNext(ClientData h, char **k, char **v, int *l) { return FakeWalk(h, k, v, l, false); }

/* The stores of kind "fake", by address; they live as long as the process. */
ClientData FakeOpen(const char *address)
{
    static std::mutex lock;
    static std::map<std::string, FakeStore> stores;
    if (address == NULL) {
        return NULL;
    }
    std::lock_guard<std::mutex> g(lock);
    return &stores[address];
}
const char *FakeError(ClientData h) { return Store(h)->error.c_str(); }

/* Binds array name to store the way a bind does: a private copy of the record. */
void BindByHand(Tcl_Interp *interp, const char *name, FakeStore *store)
{
    SharedArray *array = SvLockArray(interp, name, SV_CREATE_ARRAY);
    ASSERT_NE(array, nullptr);
    StoreBackend *be = (StoreBackend *)Tcl_Alloc(sizeof(StoreBackend));
    memset(be, 0, sizeof(*be));
    be->typeName = "fake";
    be->storeHandle = store;
    be->getValue = FakeGet;
    be->putValue = FakePut;
    be->deleteKey = FakeDelete;
    be->closeStore = FakeClose;
    be->freeData = FakeFree;
    be->lastError = FakeError;
    array->backend = be;
    SvUnlockArray(array);
}

TEST(SvBackend, WritesThroughAndLoadsOnDemand)
{
    Tcl_Interp *interp = PackageInterp();
    FakeStore store;
    store.data["onlyThere"] = "from store";
    BindByHand(interp, "wt", &store);

    EXPECT_EQ(Eval(interp, "tsv::set wt a 1; tsv::incr wt a 2; tsv::append wt s x y; "
                           "tsv::get wt onlyThere"), "from store");
    EXPECT_EQ(store.data["a"], "3");
    EXPECT_EQ(store.data["s"], "xy");
    /* The key read on demand stays in memory. */
    SharedArray *array = SvLockArray(interp, "wt", 0);
    EXPECT_NE(Tcl_FindHashEntry(array->elements.Get(), "onlyThere"), nullptr);
    SvUnlockArray(array);

    /* Plain reads and exists write nothing. */
    int puts = store.puts;
    EXPECT_EQ(Eval(interp, "tsv::get wt a; tsv::exists wt a; tsv::set wt a"), "3");
    EXPECT_EQ(store.puts, puts);

    EXPECT_EQ(Eval(interp, "tsv::move wt a b; list [tsv::exists wt a] [tsv::get wt b]"), "0 3");
    EXPECT_EQ(store.data.count("a"), 0u);
    EXPECT_EQ(store.data["b"], "3");
    EXPECT_EQ(Eval(interp, "tsv::pop wt b"), "3");
    EXPECT_EQ(Eval(interp, "tsv::unset wt s"), "");
    EXPECT_EQ(store.data.count("b") + store.data.count("s"), 0u);

    EXPECT_EQ(Eval(interp, "tsv::unset wt"), "");
    EXPECT_EQ(store.closes, 1);
}

TEST(SvBackend, RefusalsLeaveNothingHalfDone)
{
    Tcl_Interp *interp = PackageInterp();
    FakeStore store;
    BindByHand(interp, "rf", &store);
    /* Elements that the back-end refuses to write or delete exist in memory only. */
    EXPECT_EQ(Eval(interp, "tsv::set rf failA 1"), "ERROR: fake: refused failA");
    EXPECT_EQ(Eval(interp, "tsv::get rf failA"), "1") << "a refused write keeps the change in memory";
    EXPECT_EQ(Eval(interp, "tsv::incr rf failA"), "ERROR: fake: refused failA");
    EXPECT_EQ(Eval(interp, "tsv::get rf failA"), "2");
    EXPECT_EQ(Eval(interp, "set h [tsv::object rf failA]; $h get"), "2");

    /* A refused removal leaves the element whole: value, key and handle. */
    EXPECT_EQ(Eval(interp, "tsv::pop rf failA"), "ERROR: fake: refused failA");
    EXPECT_EQ(Eval(interp, "list [tsv::get rf failA] [$h get]"), "2 2");
    EXPECT_EQ(Eval(interp, "tsv::pop rf failA var"), "ERROR: fake: refused failA");
    EXPECT_EQ(Eval(interp, "info exists var"), "0");
    EXPECT_EQ(Eval(interp, "tsv::unset rf failA"), "ERROR: ");
    EXPECT_EQ(Eval(interp, "list [tsv::get rf failA] [$h get]"), "2 2");

    /* A refused delete of the old key in a move leaves the element where it was. */
    EXPECT_EQ(Eval(interp, "tsv::move rf failA n"), "ERROR: fake: refused failA");
    EXPECT_EQ(Eval(interp, "list [tsv::get rf failA] [tsv::exists rf n] [$h get]"), "2 0 2");
    SharedArray *array = SvLockArray(interp, "rf", 0);
    EXPECT_EQ(Tcl_FindHashEntry(array->elements.Get(), "n"), nullptr);
    EXPECT_EQ(array->elements.Get()->numEntries, 1);
    SvUnlockArray(array);

    /* A move onto a refused key: the element is moved, the write fails. */
    EXPECT_EQ(Eval(interp, "tsv::set rf ok v"), "v");
    EXPECT_EQ(Eval(interp, "tsv::move rf ok failB"), "ERROR: fake: refused failB");
    EXPECT_EQ(Eval(interp, "list [tsv::exists rf ok] [tsv::get rf failB]"), "0 v");
    EXPECT_EQ(store.data.count("ok"), 0u);

    /* Removing the whole array stops at the first refusal and keeps the array. */
    EXPECT_EQ(Eval(interp, "tsv::unset rf"), "ERROR: ");
    EXPECT_EQ(Eval(interp, "expr {{rf} in [tsv::names]}"), "1");
    EXPECT_EQ(store.closes, 0);

    /* Unbind by hand and clean up. */
    array = SvLockArray(interp, "rf", 0);
    Tcl_Free((char *)array->backend);
    array->backend = NULL;
    SvUnlockArray(array);
    EXPECT_EQ(Eval(interp, "tsv::unset rf"), "");
}

TEST(SvBackendDeathTest, ExitClosesStoresWithoutDeletingKeys)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT({
        Tcl_Interp *interp = PackageInterp();
        static FakeStore store;
        BindByHand(interp, "atexit", &store);
        Eval(interp, "tsv::set atexit a 1; tsv::set atexit b 2; tsv::set plain k v");
        SvStoreTeardown();
        /* closes * 100 + deletes * 10 + keys left */
        exit(store.closes * 100 + store.deletes * 10 + (int)store.data.size()
                + (svBuckets == NULL ? 0 : 50));
    }, ::testing::ExitedWithCode(102), "");
}

/* ---- across threads ------------------------------------------------------ */

/* ---- the bucket lock ----------------------------------------------------- */

/*
 * A lock of its own (zero-filled, as in a bucket), so that these cases touch
 * no bucket of the store. Outside the analysis: the tests hold the lock
 * across lambdas and threads, which it does not follow.
 */
struct TestLock {
    SvBucketLock lock{};
    TestLock() { lock.Create(); }
    ~TestLock() { lock.Finalize(); }
};

TEST(SvBucketLock, RecursiveHolderKeepsOthersOutUntilItsLastUnlock)
        LANYX_NO_THREAD_SAFETY_ANALYSIS
{
    TestLock t;
    for (int i = 0; i < 3; i++) {
        t.lock.Lock();
    }
    EXPECT_TRUE(t.lock.IsHeldBy(Tcl_GetCurrentThread()));
    std::atomic<bool> gotIn{false};
    std::thread other([&] {
        /* Waits far longer than any spin: this is the sleeping path. */
        t.lock.Lock();
        gotIn = true;
        t.lock.Unlock();
    });
    for (int i = 0; i < 2; i++) {
        Settle();
        EXPECT_FALSE(gotIn) << "got in with " << 3 - i << " holds left";
        t.lock.Unlock();
    }
    Settle();
    EXPECT_FALSE(gotIn);
    t.lock.Unlock();
    EXPECT_TRUE(WaitUntil([&] { return gotIn.load(); }));
    other.join();
    EXPECT_FALSE(t.lock.IsLocked());
}

TEST(SvBucketLock, ManyThreadsSpinningAndSleepingLoseNoTurn) LANYX_NO_THREAD_SAFETY_ANALYSIS
{
    /*
     * Short turns (the spinning path) mixed with turns long enough to send
     * the others to sleep, so that hand-offs to spinners, to sleepers and to
     * newcomers all happen. A lost wake-up hangs a thread: the deadline
     * turns that into a failure.
     */
    TestLock t;
    constexpr int threads = 8, turns = 20000;
    long counter = 0;
    std::atomic<int> finished{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < threads; w++) {
        workers.emplace_back([&, w] {
            for (int i = 0; i < turns; i++) {
                t.lock.Lock();
                long seen = counter;
                if (i % 2000 == w) {
                    std::this_thread::sleep_for(std::chrono::microseconds(300));
                }
                counter = seen + 1;
                t.lock.Unlock();
            }
            finished++;
        });
    }
    bool allDone = WaitUntil([&] { return finished.load() == threads; }, 20000);
    ASSERT_TRUE(allDone) << "a thread never got the lock back";
    for (auto &w : workers) {
        w.join();
    }
    EXPECT_EQ(counter, (long)threads * turns);
    EXPECT_FALSE(t.lock.IsLocked());
}

TEST(SvBucketLock, ReleaseAllHeldByGivesBackOnlyThatThreadsHolds) LANYX_NO_THREAD_SAFETY_ANALYSIS
{
    TestLock t;
    std::atomic<bool> held{false}, letGo{false};
    std::thread other([&] {
        t.lock.Lock();
        t.lock.Lock();
        held = true;
        WaitUntil([&] { return letGo.load(); });
        t.lock.Unlock();
        t.lock.Unlock();
    });
    ASSERT_TRUE(WaitUntil([&] { return held.load(); }));
    t.lock.ReleaseAllHeldBy(Tcl_GetCurrentThread());
    EXPECT_TRUE(t.lock.IsLocked());
    letGo = true;
    other.join();
    EXPECT_FALSE(t.lock.IsLocked());

    t.lock.Lock();
    t.lock.Lock();
    t.lock.ReleaseAllHeldBy(Tcl_GetCurrentThread());
    EXPECT_FALSE(t.lock.IsLocked());
    EXPECT_FALSE(t.lock.IsHeldBy(Tcl_GetCurrentThread()));
}

TEST(SvThreads, ConcurrentIncrGivesTheExactTotal)
{
    Tcl_Interp *interp = PackageInterp();
    constexpr int threads = 4, keys = 300, rounds = 500;
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    for (int t = 0; t < threads; t++) {
        workers.push_back(InterpThread([&](Tcl_Interp *ti) {
            /* Every key starts missing: each is created by whoever comes first. */
            std::string script = "for {set i 0} {$i < " + std::to_string(keys)
                    + "} {incr i} {tsv::incr cnt k$i; tsv::incr cnt total 1}"
                    + "; for {set i 0} {$i < " + std::to_string(rounds)
                    + "} {incr i} {tsv::incr cnt total -1; tsv::incr cnt total 2}";
            if (Tcl_EvalEx(ti, script.c_str(), -1, 0) != TCL_OK) {
                failures++;
            }
        }));
    }
    for (auto &w : workers) {
        w.join();
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(Eval(interp, "tsv::get cnt total"), std::to_string(threads * (keys + rounds)));
    EXPECT_EQ(Eval(interp, "set bad {}; for {set i 0} {$i < " + std::to_string(keys)
                      + "} {incr i} {if {[tsv::get cnt k$i] != " + std::to_string(threads)
                      + "} {lappend bad $i}}; set bad"), "");
    Eval(interp, "tsv::unset cnt");
}

/* A command that waits inside a script until the test lets it go. */
std::atomic<bool> holding{false}, letGo{false};
int HoldObjCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[])
{
    holding = true;
    WaitUntil([] { return letGo.load(); });
    return TCL_OK;
}

TEST(SvThreads, LockBlocksTheWholeBucketOnlyAndIsReleasedHoweverTheScriptEnds)
{
    Tcl_Interp *interp = PackageInterp();
    const char *endings[] = {"set x done", "error boom", "return x", "break", "continue"};
    for (const char *ending : endings) {
        holding = false;
        letGo = false;
        std::string lockResult;
        std::thread locker = InterpThread([&](Tcl_Interp *ti) {
            Tcl_CreateObjCommand(ti, "unit::hold", HoldObjCmd, NULL, NULL);
            /* The locking thread itself uses the bucket's arrays inside the script. */
            lockResult = Eval(ti, std::string("tsv::lock ab {tsv::set ab mine 1; tsv::set xb own 2; "
                                              "unit::hold; ") + ending + "}");
        });
        ASSERT_TRUE(WaitUntil([] { return holding.load(); })) << ending;

        std::atomic<bool> baDone{false}, xbDone{false};
        std::thread other = InterpThread([&](Tcl_Interp *ti) {
            Eval(ti, "tsv::set ba k v");
            baDone = true;
            Eval(ti, "tsv::set xb k v");
            xbDone = true;
        });
        EXPECT_TRUE(WaitUntil([&] { return baDone.load(); })) << "ba is in another bucket";
        Settle();
        EXPECT_FALSE(xbDone) << "xb shares the bucket of ab: " << ending;
        letGo = true;
        EXPECT_TRUE(WaitUntil([&] { return xbDone.load(); })) << ending;
        locker.join();
        other.join();
        EXPECT_EQ(Eval(interp, "list [tsv::get ab mine] [tsv::get xb own] [tsv::get xb k]"), "1 2 v");
        if (strcmp(ending, "error boom") == 0) {
            EXPECT_EQ(lockResult, "ERROR: boom");
        }
        Eval(interp, "tsv::unset ab; tsv::unset xb; tsv::unset ba");
    }
}

/*
 * The teardown at exit while a thread is still inside tsv::lock. The
 * exiting thread's own holds (nested, and over two arrays of one bucket)
 * are all given back and the store goes; a hold of another thread keeps the
 * whole store, so that the holder's script still finds its array.
 */
TEST(SvThreadsDeathTest, TeardownReleasesOnlyTheExitingThreadsHolds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT({
        Tcl_Interp *interp = PackageInterp();
        Eval(interp, "tsv::set ab k 1; tsv::set xb k 2");
        SvLockArray(interp, "ab", 0);
        SvLockArray(interp, "ab", 0);
        SvLockArray(interp, "xb", 0);
        SvStoreTeardown();
        exit(svBuckets == NULL ? 7 : 70);
    }, ::testing::ExitedWithCode(7), "");

    EXPECT_EXIT({
        Tcl_Interp *interp = PackageInterp();
        Eval(interp, "tsv::set ab k v");
        holding = false;
        letGo = false;
        std::string lockResult;
        std::thread locker = InterpThread([&](Tcl_Interp *ti) {
            Tcl_CreateObjCommand(ti, "unit::hold", HoldObjCmd, NULL, NULL);
            lockResult = Eval(ti, "tsv::lock ab {unit::hold; tsv::get ab k}");
        });
        if (!WaitUntil([] { return holding.load(); })) {
            exit(90);
        }
        SvStoreTeardown();
        int kept = svBuckets != NULL;
        letGo = true;
        locker.join();
        exit(kept + (lockResult == "v" ? 2 : 0));
    }, ::testing::ExitedWithCode(3), "");
}

TEST(SvThreads, ConcurrentBindsOfDifferentBucketsBothFinish)
{
    Tcl_Interp *interp = PackageInterp();
    StoreBackend kind;
    memset(&kind, 0, sizeof(kind));
    kind.typeName = "fake";
    kind.openStore = FakeOpen;
    kind.getValue = FakeGet;
    kind.putValue = FakePut;
    kind.firstEntry = FakeFirst;
    kind.nextEntry = FakeNext;
    kind.deleteKey = FakeDelete;
    kind.closeStore = FakeClose;
    kind.freeData = FakeFree;
    kind.lastError = FakeError;
    Sv_RegisterPsStore(&kind);

    /* ab and ba are in different buckets; each thread also works in the other's. */
    std::atomic<int> done{0};
    std::string results[2];
    std::vector<std::thread> binders;
    const char *arrays[2][2] = {{"ab", "ba"}, {"ba", "ab"}};
    for (int t = 0; t < 2; t++) {
        binders.push_back(InterpThread([&, t](Tcl_Interp *ti) {
            std::string own = arrays[t][0], other = arrays[t][1];
            results[t] = Eval(ti, "for {set i 0} {$i < 300} {incr i} {"
                    "tsv::array bind " + own + " fake:" + own + "; tsv::set " + own + " k$i $i; "
                    "tsv::incr " + other + " n; tsv::array unbind " + own + "}; "
                    /* Measure once the other loop is over too: its counter is then here. */
                    "tsv::set binders " + own + " 1; "
                    "for {set w 0} {$w < 10000 && ![tsv::exists binders " + other + "]} {incr w} "
                    "{after 1}; "
                    "tsv::array size " + own);
            done++;
        }));
    }
    bool finished = WaitUntil([&] { return done == 2; }, 30000);
    EXPECT_TRUE(finished) << "binds waited for each other";
    for (auto &b : binders) {
        if (finished) {
            b.join();
        } else {
            b.detach();
        }
    }
    if (finished) {
        EXPECT_EQ(results[0], "301") << "300 keys and the other thread's counter";
        EXPECT_EQ(results[1], "301");
        EXPECT_EQ(Eval(interp, "list [tsv::get ab n] [tsv::get ba n]"), "300 300");
        EXPECT_EQ(Eval(interp, "tsv::array bind ab fake:ab; set n [tsv::array size ab]; "
                               "tsv::array unbind ab; set n"), "301");
        Eval(interp, "tsv::unset ab; tsv::unset ba; tsv::unset binders");
    }
}

TEST(SvThreads, ValuesAreCopiesInEveryThread)
{
    Tcl_Interp *interp = PackageInterp();
    EXPECT_EQ(Eval(interp, "tsv::set deep k {a {b {c d}} 7}; tsv::set deep n [expr {6 * 7}]; "
                           "set v [tsv::get deep k]; lset v 1 1 0 X; set v"), "a {b {X d}} 7");
    std::string seen;
    std::thread reader = InterpThread([&](Tcl_Interp *ti) {
        seen = Eval(ti, "set v [tsv::get deep k]; lset v 1 0 Y; "
                        "list $v [tsv::get deep k] [tsv::incr deep n]");
    });
    reader.join();
    EXPECT_EQ(seen, "{a {Y {c d}} 7} {a {b {c d}} 7} 43");
    EXPECT_EQ(Eval(interp, "list [tsv::get deep k] [tsv::get deep n]"), "{a {b {c d}} 7} 43");
    Eval(interp, "tsv::unset deep");
}

} // namespace
