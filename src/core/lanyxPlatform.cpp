/*
 * lanyxPlatform.cpp --
 *
 *	The forms of lanyxPlatform.h for each platform, side by side: Linux
 *	(sched_getaffinity, glibc's "%p"), Windows (GetProcessAffinityMask,
 *	MinGW-w64's and MSVC's "%p") and, for the rest, what the C++ library
 *	and C99 give.
 */

#include <cstdint>
#include <cstring>
#include <thread>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#elif defined(__linux__)
#include <sched.h>
#endif
#if !defined(_WIN32)
#include <pthread.h>
#endif

#include "lanyxPlatform.h"

int LanyxProcessCpuCount()
{
#if defined(_WIN32)
    DWORD_PTR processMask = 0;
    DWORD_PTR systemMask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask)
            && processMask != 0) {
        int count = 0;
        for (; processMask != 0; processMask &= processMask - 1) {
            count++;
        }
        return count;
    }
#elif defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        return CPU_COUNT(&set);
    }
#endif
    return (int)std::thread::hardware_concurrency();
}

namespace {

/*
 * The shape of "%p" text: a lead ("0x" or nothing), then hex digits, either
 * exactly a pointer's worth (zero-padded) or from one up to that many.
 */
#if defined(_WIN32)
constexpr const char *pointerLead = "";
constexpr bool pointerZeroPadded = true;
#else
constexpr const char *pointerLead = "0x";
constexpr bool pointerZeroPadded = false;
#endif
constexpr int pointerDigits = 2 * (int)sizeof(uintptr_t);

} // namespace

bool LanyxParseAddressHandle(const char *text, const char *prefix, void **addrPtr)
{
    size_t prefixLength = strlen(prefix);
    size_t leadLength = strlen(pointerLead);
    if (strncmp(text, prefix, prefixLength) != 0
            || strncmp(text + prefixLength, pointerLead, leadLength) != 0) {
        return false;
    }
    uintptr_t value = 0;
    int digits = 0;
    for (const char *p = text + prefixLength + leadLength; *p != '\0'; p++, digits++) {
        int d;
        if (*p >= '0' && *p <= '9') {
            d = *p - '0';
        } else if (*p >= 'a' && *p <= 'f') {
            d = *p - 'a' + 10;
        } else if (*p >= 'A' && *p <= 'F') {
            d = *p - 'A' + 10;
        } else {
            return false;
        }
        if (digits == pointerDigits) {
            return false;
        }
        value = (value << 4) | (uintptr_t)d;
    }
    if (digits == 0 || (pointerZeroPadded && digits != pointerDigits)) {
        return false;
    }
    *addrPtr = (void *)value;
    return true;
}

void LanyxExitFinalizedThread(int code)
{
#if defined(_WIN32)
    Tcl_ExitThread(code);
    for (;;) {
        /* not reached: Tcl_ExitThread does not return */
    }
#else
    pthread_exit(reinterpret_cast<void *>(static_cast<intptr_t>(code)));
#endif
}

void LanyxPinLibrary()
{
#if defined(_WIN32)
    HMODULE self = NULL;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
            reinterpret_cast<LPCWSTR>(&LanyxPinLibrary), &self);
#endif
}
