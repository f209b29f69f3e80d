/*
 * dir.cpp --
 *
 *	The environment directory's platform part: making it when missing and
 *	naming it by what identifies it whatever path reaches it, so that two
 *	paths of one directory share one LmEnv. Linux: the device and inode
 *	of stat. Windows, whose stat leaves both 0: the volume serial number
 *	and the file index of the directory opened as a handle. Paths are
 *	UTF-8, as LMDB takes them on Windows too.
 */

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lmdbInt.h"

#ifdef _WIN32
#include <windows.h>
#include <direct.h>
#else
#include <sys/stat.h>
#endif

#ifdef _WIN32
namespace {

/* errno's value for a Windows error of opening or looking at a path. */
int LmErrnoOf(DWORD code)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return EACCES;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    default:
        return EIO;
    }
}

/* dir as a wide string (Tcl_Alloc'd), or NULL if it is not UTF-8. */
wchar_t *LmWidePath(const char *dir)
{
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, dir, -1, NULL, 0);
    if (n <= 0) {
        return NULL;
    }
    wchar_t *wide = (wchar_t *)Tcl_Alloc(sizeof(wchar_t) * (size_t)n);
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, dir, -1, wide, n);
    return wide;
}

} // namespace

bool LmDirKey(const char *dir, bool make, char *key, size_t keySize, char *error)
{
    wchar_t *wide = LmWidePath(dir);
    if (wide == NULL) {
        snprintf(error, LM_ERROR_SIZE, "%s", strerror(ENOENT));
        return false;
    }
    int err = 0;
    if (make && _wmkdir(wide) != 0 && errno != EEXIST) {
        err = errno;
    }
    DWORD attributes = err ? 0 : GetFileAttributesW(wide);
    if (!err && attributes == INVALID_FILE_ATTRIBUTES) {
        err = LmErrnoOf(GetLastError());
    } else if (!err && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        err = ENOTDIR;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!err) {
        /* A directory opens as a handle only with backup semantics. */
        HANDLE h = CreateFileW(wide, FILE_READ_ATTRIBUTES,
                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
        if (h == INVALID_HANDLE_VALUE) {
            err = LmErrnoOf(GetLastError());
        } else {
            if (!GetFileInformationByHandle(h, &info)) {
                err = LmErrnoOf(GetLastError());
            }
            CloseHandle(h);
        }
    }
    Tcl_Free((char *)wide);
    if (err) {
        snprintf(error, LM_ERROR_SIZE, "%s", strerror(err));
        return false;
    }
    snprintf(key, keySize, "%lx:%lx:%lx", (unsigned long)info.dwVolumeSerialNumber,
            (unsigned long)info.nFileIndexHigh, (unsigned long)info.nFileIndexLow);
    return true;
}

#else

bool LmDirKey(const char *dir, bool make, char *key, size_t keySize, char *error)
{
    if (make && mkdir(dir, 0777) != 0 && errno != EEXIST) {
        snprintf(error, LM_ERROR_SIZE, "%s", strerror(errno));
        return false;
    }
    struct stat st;
    if (stat(dir, &st) != 0) {
        snprintf(error, LM_ERROR_SIZE, "%s", strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        snprintf(error, LM_ERROR_SIZE, "%s", strerror(ENOTDIR));
        return false;
    }
    snprintf(key, keySize, "%llu:%llu", (unsigned long long)st.st_dev,
            (unsigned long long)st.st_ino);
    return true;
}

#endif
