/*
 * check.cpp --
 *
 *	A look over the trees of data.mdb before LMDB walks them. LMDB trusts
 *	its file: a zeroed or overwritten page inside a tree makes it stop the
 *	process in one of its own assertions, or follow a page number or a node
 *	offset out of the page. When the process's first bind opens an
 *	environment, every page that the newest snapshot reaches (the main
 *	database, the databases named in it, the free-page database) is read
 *	once from the file and its frame checked: the page number it carries,
 *	its kind at its depth of the tree, its nodes inside the page, the pages
 *	it names inside the file and named once, and in the main database its
 *	keys in order. A named database may have an order of its own, which the
 *	file does not record: its keys' order is checked when a store first
 *	claims it, a store's database being in LMDB's default order (and the
 *	walk of a store checks its order as it goes). Values are not checked:
 *	LMDB keeps no checksums, so damage that leaves a page's frame and order
 *	whole goes unnoticed.
 *
 *	The layout is LMDB's format version 1 (lmdbInt.h).
 *
 *	Memory: the page buffers and the bitmap of pages seen come from
 *	Tcl_Alloc and go back before the check returns.
 */

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "lmdbInt.h"

namespace {

/* The kinds of page (the page header: lmdbInt.h). The node offsets follow
 * the header, 2 bytes each. */
constexpr unsigned lmBranch = 0x01, lmLeaf = 0x02, lmOverflow = 0x04, lmMeta = 0x08,
                   lmLeaf2 = 0x20;
constexpr unsigned lmKinds = lmBranch | lmLeaf | lmOverflow | lmMeta | lmLeaf2;

/* A node: two 16-bit halves of its data size (a child's page number in a
 * branch page, with the flags as its top 16 bits), flags, key size; then
 * the key and the data (a value on overflow pages: their first page's
 * number, a word). */
constexpr size_t lmNodeHeader = 8;
constexpr unsigned lmNodeBig = 0x01, lmNodeSubDb = 0x02, lmNodeDup = 0x04;

/* Database flags that give a database an order of its own. */
constexpr unsigned lmDbOwnOrder = 0x02 | 0x08;     /* MDB_REVERSEKEY, MDB_INTEGERKEY */
constexpr uint64_t lmNoPage = SIZE_MAX;             /* an empty database's root */
constexpr unsigned lmMaxDepth = 32;     /* the deepest tree LMDB's cursors walk */

uint64_t LmLoad(const unsigned char *p, size_t n)
{
    uint64_t v = 0;
    memcpy(&v, p, n);                   /* little-endian machines: LMDB's own byte order */
    return v;
}

/* A key as it lies in a page buffer; bytes NULL: no bound. */
struct LmKeyRef {
    const unsigned char *bytes;
    size_t length;
};

/* LMDB's default order of keys: bytes first, then length; as memcmp. */
int LmCompareKeys(const LmKeyRef &a, const LmKeyRef &b)
{
    int order = memcmp(a.bytes, b.bytes, a.length < b.length ? a.length : b.length);
    if (order != 0) {
        return order;
    }
    return a.length < b.length ? -1 : a.length > b.length ? 1 : 0;
}

struct LmTreeCheck {
    Tcl_Channel chan;
    size_t pageSize;
    uint64_t lastPage;
    unsigned char *seen;                /* a bit per page up to lastPage */
    bool every;                         /* every database, not only main and ordered */
    LmKeyRef ordered;                   /* a named database checked with its order, or none */
    char why[LM_WHY_SIZE];
};

bool LmDamaged(LmTreeCheck *c, const char *format, unsigned long long a,
        unsigned long long b = 0)
{
    snprintf(c->why, sizeof(c->why), format, a, b);
    return false;
}

/* Marks pages first .. first + count - 1 seen; false when one is past the
 * last page or was seen before. */
bool LmMarkPages(LmTreeCheck *c, uint64_t from, uint64_t first, uint64_t count)
{
    if (first > c->lastPage || count > c->lastPage - first + 1) {
        return LmDamaged(c, "page %llu names page %llu, past the last page in use", from, first);
    }
    for (uint64_t p = first; p < first + count; p++) {
        unsigned char bit = (unsigned char)(1u << (p & 7));
        if (c->seen[p >> 3] & bit) {
            return LmDamaged(c, "page %llu is named twice (again by page %llu)", p, from);
        }
        c->seen[p >> 3] |= bit;
    }
    return true;
}

/* Reads page pgno into buf (pageSize bytes); false unless it is there and
 * carries its own number. */
bool LmReadPage(LmTreeCheck *c, uint64_t pgno, unsigned char *buf)
{
    long long at = (long long)(pgno * c->pageSize);
    if (Tcl_Seek(c->chan, at, SEEK_SET) != at
            || Tcl_Read(c->chan, (char *)buf, (int)c->pageSize) != (int)c->pageSize) {
        return LmDamaged(c, "page %llu cannot be read", pgno);
    }
    uint64_t says = LmLoad(buf, lmWord);
    if (says != pgno) {
        return LmDamaged(c, "page %llu says it is page %llu", pgno, says);
    }
    return true;
}

bool LmCheckTree(LmTreeCheck *c, uint64_t from, const unsigned char *db, bool main, bool sorted);

/*
 * Checks page pgno, named by page from, levels above the leaves of its
 * tree (1: a leaf), and the pages below it. In the main database's leaves
 * (main), the named databases' records lead to their trees. With sorted,
 * the keys must rise from node to node and lie from low (inclusive) up to
 * high (exclusive), the range that the branch above gives this page: a
 * walk that resumes by key relies on it.
 */
bool LmCheckPage(LmTreeCheck *c, uint64_t from, uint64_t pgno, unsigned levels, bool main,
        bool sorted, LmKeyRef low, LmKeyRef high)
{
    if (!LmMarkPages(c, from, pgno, 1)) {
        return false;
    }
    unsigned char *page = (unsigned char *)Tcl_Alloc(c->pageSize);
    bool ok = LmReadPage(c, pgno, page);
    unsigned want = levels > 1 ? lmBranch : lmLeaf;
    unsigned flags = (unsigned)LmLoad(page + lmPageFlagsAt, 2);
    size_t lower = (size_t)LmLoad(page + lmPageLowerAt, 2);
    size_t upper = (size_t)LmLoad(page + lmPageUpperAt, 2);
    if (ok && (flags & lmKinds) != want) {
        ok = LmDamaged(c, levels > 1 ? "page %llu is not the branch page its tree needs"
                : "page %llu is not the leaf page its tree needs", pgno);
    }
    if (ok && (lower < lmPageHeader + 2 || lower > upper || upper > c->pageSize
                || (lower - lmPageHeader) % 2 != 0)) {
        ok = LmDamaged(c, "page %llu is laid out past its end", pgno);
    }
    size_t nodes = ok ? (lower - lmPageHeader) / 2 : 0;
    LmKeyRef previous = {NULL, 0};
    for (size_t i = 0; ok && i < nodes; i++) {
        size_t at = (size_t)LmLoad(page + lmPageHeader + 2 * i, 2);
        if (at < upper || at + lmNodeHeader > c->pageSize) {
            ok = LmDamaged(c, "page %llu is laid out past its end", pgno);
            break;
        }
        const unsigned char *node = page + at;
        uint64_t size = LmLoad(node, 2) | LmLoad(node + 2, 2) << 16;
        unsigned nodeFlags = (unsigned)LmLoad(node + 4, 2);
        size_t keyEnd = at + lmNodeHeader + (size_t)LmLoad(node + 6, 2);
        if (keyEnd > c->pageSize) {
            ok = LmDamaged(c, "page %llu is laid out past its end", pgno);
            break;
        }
        /* A branch page's first key is not stored: its range starts at low. */
        LmKeyRef key = {node + lmNodeHeader, keyEnd - at - lmNodeHeader};
        if (levels > 1 && i == 0) {
            key = low;
        }
        if (sorted && key.bytes != NULL
                && ((previous.bytes != NULL && LmCompareKeys(previous, key) >= 0)
                    || (low.bytes != NULL && LmCompareKeys(key, low) < 0)
                    || (high.bytes != NULL && LmCompareKeys(key, high) >= 0))) {
            ok = LmDamaged(c, "page %llu holds its keys out of order", pgno);
            break;
        }
        if (key.bytes != NULL) {
            previous = key;
        }
        if (levels > 1) {
            /* Child i holds the keys from its own up to the next one's. */
            LmKeyRef next = high;
            if (i + 1 < nodes) {
                size_t nextAt = (size_t)LmLoad(page + lmPageHeader + 2 * (i + 1), 2);
                if (nextAt < upper || nextAt + lmNodeHeader > c->pageSize
                        || nextAt + lmNodeHeader + LmLoad(page + nextAt + 6, 2) > c->pageSize) {
                    ok = LmDamaged(c, "page %llu is laid out past its end", pgno);
                    break;
                }
                next.bytes = page + nextAt + lmNodeHeader;
                next.length = (size_t)LmLoad(page + nextAt + 6, 2);
            }
            ok = LmCheckPage(c, pgno, size | (uint64_t)nodeFlags << 32, levels - 1, main,
                    sorted, key, next);
        } else if (nodeFlags & lmNodeBig) {
            /* The value on overflow pages: their number after the key. */
            if (keyEnd + lmWord > c->pageSize) {
                ok = LmDamaged(c, "page %llu is laid out past its end", pgno);
                break;
            }
            uint64_t first = LmLoad(page + keyEnd, lmWord);
            unsigned char *head = (unsigned char *)Tcl_Alloc(c->pageSize);
            ok = first <= c->lastPage ? LmReadPage(c, first, head)
                    : LmDamaged(c, "page %llu names page %llu, past the last page in use",
                            pgno, first);
            uint64_t count = ok ? LmLoad(head + lmPageLowerAt, 4) : 0;
            if (ok && (!(LmLoad(head + lmPageFlagsAt, 2) & lmOverflow) || count == 0
                        || size > count * c->pageSize - lmPageHeader)) {
                ok = LmDamaged(c, "page %llu is not the overflow page its value needs", first);
            }
            Tcl_Free((char *)head);
            ok = ok && LmMarkPages(c, pgno, first, count);
        } else if (keyEnd + size > c->pageSize) {
            ok = LmDamaged(c, "page %llu is laid out past its end", pgno);
        } else if (main && (nodeFlags & lmNodeSubDb) && !(nodeFlags & lmNodeDup)) {
            if (size != lmDbBytes) {
                ok = LmDamaged(c, "page %llu holds a database record of %llu bytes",
                        pgno, size);
            } else if (c->ordered.bytes != NULL && key.length == c->ordered.length
                    && memcmp(key.bytes, c->ordered.bytes, key.length) == 0) {
                /* A store's database: in LMDB's default order, unless it says otherwise. */
                bool sortedDb = !(LmLoad(page + keyEnd + lmDbFlagsAt, 2) & lmDbOwnOrder);
                ok = LmCheckTree(c, pgno, page + keyEnd, false, sortedDb);
            } else if (c->every) {
                /* Its keys may follow an order of its user's own. */
                ok = LmCheckTree(c, pgno, page + keyEnd, false, false);
            }
        }
        /* A node of duplicates (a database sorted with them) holds its own
         * page or tree, which this check does not enter. */
    }
    Tcl_Free((char *)page);
    return ok;
}

/* Checks the tree of database record db, found on page from; sorted: its
 * keys in LMDB's default order (the free-page database's are integers). */
bool LmCheckTree(LmTreeCheck *c, uint64_t from, const unsigned char *db, bool main, bool sorted)
{
    uint64_t root = LmLoad(db + lmDbRootAt, lmWord);
    unsigned depth = (unsigned)LmLoad(db + lmDbDepthAt, 2);
    if (root == lmNoPage) {
        return true;                    /* an empty database */
    }
    if (depth == 0 || depth > lmMaxDepth) {
        return LmDamaged(c, "page %llu gives a tree %llu pages deep", from, depth);
    }
    LmKeyRef none = {NULL, 0};
    return LmCheckPage(c, from, root, depth, main, sorted, none, none);
}

/*
 * Reads the meta page of the snapshot with transaction id txnId into meta
 * (pageSize bytes) and sets *at to its offset; false when neither meta page
 * is that one any more.
 */
bool LmReadSnapshotMeta(Tcl_Channel chan, size_t pageSize, uint64_t txnId, unsigned char *meta,
        long long *at)
{
    for (*at = 0; *at <= (long long)pageSize; *at += (long long)pageSize) {
        if (Tcl_Seek(chan, *at, SEEK_SET) == *at
                && Tcl_Read(chan, (char *)meta, (int)pageSize) == (int)pageSize
                && LmLoad(meta + lmMetaTxnAt, lmWord) == txnId) {
            return true;
        }
    }
    return false;
}

/* True when the meta page at offset at still holds what meta holds. */
bool LmMetaStill(Tcl_Channel chan, size_t pageSize, long long at, const unsigned char *meta)
{
    unsigned char *again = (unsigned char *)Tcl_Alloc(pageSize);
    bool same = Tcl_Seek(chan, at, SEEK_SET) == at
            && Tcl_Read(chan, (char *)again, (int)pageSize) == (int)pageSize
            && memcmp(again, meta, lmMetaBytes) == 0;
    Tcl_Free((char *)again);
    return same;
}

} // namespace

Tcl_Channel LmOpenDataFile(const char *dir)
{
    Tcl_DString path;
    Tcl_DStringInit(&path);
    Tcl_DStringAppend(&path, dir, -1);
    Tcl_DStringAppend(&path, "/data.mdb", -1);
    Tcl_Channel chan = Tcl_OpenFileChannel(NULL, Tcl_DStringValue(&path), "r", 0);
    Tcl_DStringFree(&path);
    if (chan != NULL) {
        Tcl_SetChannelOption(NULL, chan, "-translation", "binary");
    }
    return chan;
}

bool LmCheckSnapshot(Tcl_Channel chan, size_t pageSize, long long fileSize,
        const unsigned char *meta, bool every, const char *orderedDb, char *why)
{
    LmTreeCheck c;
    c.chan = chan;
    c.pageSize = pageSize;
    c.lastPage = LmLoad(meta + lmMetaLastPageAt, lmWord);
    c.why[0] = '\0';
    c.every = every;
    c.ordered.bytes = (const unsigned char *)orderedDb;
    c.ordered.length = orderedDb ? strlen(orderedDb) : 0;
    bool ok;
    if (c.lastPage >= (uint64_t)fileSize / pageSize) {
        ok = LmDamaged(&c, "its header names page %llu, past the file's end", c.lastPage);
    } else {
        size_t bytes = (size_t)(c.lastPage / 8 + 1);
        c.seen = (unsigned char *)Tcl_Alloc(bytes);
        memset(c.seen, 0, bytes);
        c.seen[0] |= 3;                 /* the meta pages */
        const unsigned char *mainDb = meta + lmMetaDbsAt + lmDbBytes;
        bool sorted = !(LmLoad(mainDb + lmDbFlagsAt, 2) & lmDbOwnOrder);
        ok = LmCheckTree(&c, 0, mainDb, true, sorted)
                && (!every || LmCheckTree(&c, 0, meta + lmMetaDbsAt, false, false));
        Tcl_Free((char *)c.seen);
    }
    memcpy(why, c.why, sizeof(c.why));
    return ok;
}

bool LmCheckTrees(MDB_env *env, const char *dir, size_t pageSize, bool every,
        const char *orderedDb, char *error)
{
    Tcl_Channel chan = LmOpenDataFile(dir);
    if (chan == NULL) {
        return true;                    /* LMDB has it open: left to LMDB */
    }
    unsigned char *meta = (unsigned char *)Tcl_Alloc(pageSize);
    long long fileSize = Tcl_Seek(chan, 0, SEEK_END);
    bool ok = true;
    /*
     * A read transaction keeps the pages of its snapshot from being used
     * again while they are read. A writer of another process may write the
     * other meta page meanwhile, or, after two commits, this one's, even
     * while it is read: damage found in a snapshot whose meta page has
     * changed since may be such a torn read, and the check starts again, a
     * few times, before it is left out.
     */
    for (int attempt = 0; attempt < 5; attempt++) {
        MDB_txn *txn;
        if (mdb_txn_begin(env, NULL, MDB_RDONLY, &txn) != 0) {
            break;                      /* (no reader slot): left to LMDB */
        }
        long long at;
        bool settled = false;
        char why[LM_WHY_SIZE];
        if (LmReadSnapshotMeta(chan, pageSize, (uint64_t)mdb_txn_id(txn), meta, &at)) {
            ok = LmCheckSnapshot(chan, pageSize, fileSize, meta, every, orderedDb, why);
            settled = ok || LmMetaStill(chan, pageSize, at, meta);
        }
        mdb_txn_abort(txn);
        if (settled) {
            if (!ok) {
                snprintf(error, LM_ERROR_SIZE, "data.mdb is damaged: %s", why);
            }
            break;
        }
        ok = true;
    }
    Tcl_Free((char *)meta);
    Tcl_Close(NULL, chan);
    return ok;
}
