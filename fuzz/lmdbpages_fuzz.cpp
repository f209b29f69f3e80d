/*
 * lmdbpages_fuzz.cpp --
 *
 *	Fuzz target for the lmdb back-end's look over a data file's pages
 *	(LmCheckSnapshot): the input is the file's pages after its two meta
 *	pages, 128 bytes each (LMDB's layout does not depend on the page size,
 *	and small pages let a short input hold several), behind a meta page
 *	made here whose main database has its root on page 2. The first byte
 *	chooses the tree's depth, whether a named database's order is checked
 *	and whether every database is. Whatever the bytes, the check must end, read nothing outside
 *	the file and the pages it allocates, and either pass or say why not.
 */

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "stores/lmdb/lmdbInt.h"

namespace {

constexpr size_t pageSize = 128;
constexpr size_t freeDbAt = lmMetaDbsAt;
constexpr size_t mainDbAt = lmMetaDbsAt + lmDbBytes;

void Put(unsigned char *at, uint64_t value, size_t n)
{
    memcpy(at, &value, n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    static char path[64];
    if (!ready) {
        Tcl_FindExecutable(NULL);
        snprintf(path, sizeof(path), "/tmp/lmdbpages-fuzz-%d", (int)getpid());
        ready = true;
    }
    if (size < 1) {
        return 0;
    }
    unsigned depth = 1 + (data[0] & 3);
    const char *dbName = (data[0] & 4) ? "djobs" : NULL;
    size_t pages = 2 + (size - 1 + pageSize - 1) / pageSize;

    unsigned char meta[lmMetaBytes];    /* the record is longer than these small pages */
    memset(meta, 0, sizeof(meta));
    Put(meta + freeDbAt + lmDbRootAt, SIZE_MAX, lmWord);   /* no free-page database */
    Put(meta + mainDbAt + lmDbDepthAt, depth, 2);
    Put(meta + mainDbAt + lmDbRootAt, 2, lmWord);
    Put(meta + lmMetaLastPageAt, pages - 1, lmWord);

    FILE *f = fopen(path, "wb");
    if (f == NULL) {
        return 0;
    }
    unsigned char zero[2 * pageSize];
    memset(zero, 0, sizeof(zero));
    fwrite(zero, 1, sizeof(zero), f);
    fwrite(data + 1, 1, size - 1, f);
    size_t pad = (pages - 2) * pageSize - (size - 1);
    fwrite(zero, 1, pad, f);
    fclose(f);

    Tcl_Channel chan = Tcl_OpenFileChannel(NULL, path, "r", 0);
    if (chan == NULL) {
        return 0;
    }
    Tcl_SetChannelOption(NULL, chan, "-translation", "binary");
    char why[LM_WHY_SIZE];
    why[0] = '\0';
    bool ok = LmCheckSnapshot(chan, pageSize, (long long)(pages * pageSize), meta,
            (data[0] & 8) != 0, dbName, why);
    Tcl_Close(NULL, chan);
    if (!ok && why[0] == '\0') {
        abort();                        /* a refusal must say why */
    }
    return 0;
}
