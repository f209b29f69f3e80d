/*
 * core_platform.cpp --
 *
 *	The platform interface: the quick handle reader accepts exactly what
 *	this platform's "%p" prints, reads it to the address sscanf reads, and
 *	leaves every other text to sscanf; the process may use at least one CPU.
 */

#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "lanyxPlatform.h"

namespace {

/* Addresses whose "%p" texts differ in length, digits and top bit. */
const uintptr_t sampleAddresses[] = {
    0x1, 0xf, 0x10, 0xabcdef, 0x7ffd12345678, (uintptr_t)0x0123456789abcdefULL,
    (uintptr_t)0xfedcba9876543210ULL, UINTPTR_MAX,
};

TEST(CorePlatform, ReadsBackWhatPercentPPrints)
{
    for (uintptr_t address : sampleAddresses) {
        char text[64];
        snprintf(text, sizeof(text), "tid%p", (void *)address);
        void *quick = NULL;
        EXPECT_TRUE(LanyxParseAddressHandle(text, "tid", &quick)) << text;
        EXPECT_EQ(quick, (void *)address) << text;
        void *scanned = NULL;
        EXPECT_EQ(sscanf(text, "tid%p", &scanned), 1) << text;
        EXPECT_EQ(scanned, (void *)address) << text;
    }
}

TEST(CorePlatform, UpperCaseDigitsReadAsLowerCase)
{
    char text[64];
    snprintf(text, sizeof(text), "tpool%p", (void *)(uintptr_t)0xabcdef);
    for (char *p = text; *p != '\0'; p++) {
        if (*p >= 'a' && *p <= 'f' && p >= text + 5) {
            *p = (char)(*p - 'a' + 'A');
        }
    }
    /* "0x" stays lower case: only digits were changed, and 'x' is none. */
    void *quick = NULL;
    EXPECT_TRUE(LanyxParseAddressHandle(text, "tpool", &quick)) << text;
    EXPECT_EQ(quick, (void *)(uintptr_t)0xabcdef) << text;
}

/*
 * Texts the quick reader must refuse; whatever sscanf makes of them is the
 * callers' business. Each is built from a real "%p" text of the address.
 */
TEST(CorePlatform, RefusesAnythingElse)
{
    char good[64];
    snprintf(good, sizeof(good), "%p", (void *)(uintptr_t)0x1234);
    const std::string cases[] = {
        std::string("tid"),                       // no number
        std::string("tix") + good,                // other prefix
        std::string("tid ") + good,               // leading white space
        std::string("tid") + good + " ",          // trailing text
        std::string("tid") + good + "g",
        std::string("tid") + good + "0000000000000000",  // too many digits
        std::string("tid-") + good,
#ifdef _WIN32
        std::string("tid0x1234"),                 // glibc's form
        std::string("tid1234"),                   // not zero-padded
#else
        std::string("tid0x"),                     // "0x" without digits
        std::string("tid1234"),                   // no "0x"
#endif
    };
    for (const std::string &text : cases) {
        void *quick = (void *)1;
        EXPECT_FALSE(LanyxParseAddressHandle(text.c_str(), "tid", &quick)) << text;
        EXPECT_EQ(quick, (void *)1) << text;
    }
}

TEST(CorePlatform, ProcessMayUseACpu)
{
    EXPECT_GE(LanyxProcessCpuCount(), 1);
}

} // namespace
