/* The calls of a program built with -finstrument-functions, for
 * bench/crossings.py: preloaded into it, it keeps every function entry and
 * exit, and at the program's end writes them to the file FOLIA_TRACE names,
 * one a line: '>' or '<', then the function's offset in its object. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#define TRACE_EVENTS (1u << 24)

static void* functions[TRACE_EVENTS];
static unsigned char entries[TRACE_EVENTS];
static size_t recorded;

__attribute__((no_instrument_function)) void __cyg_profile_func_enter(void* function, void* site)
{
    (void)site;
    if (recorded < TRACE_EVENTS) {
        functions[recorded] = function;
        entries[recorded++] = 1;
    }
}

__attribute__((no_instrument_function)) void __cyg_profile_func_exit(void* function, void* site)
{
    (void)site;
    if (recorded < TRACE_EVENTS) {
        functions[recorded] = function;
        entries[recorded++] = 0;
    }
}

__attribute__((destructor, no_instrument_function)) static void write_trace(void)
{
    const char* path = getenv("FOLIA_TRACE");
    FILE* out = path != NULL ? fopen(path, "w") : NULL;
    if (out == NULL) {
        return;
    }
    if (recorded == TRACE_EVENTS) {
        fputs("! full\n", out);
    }
    for (size_t i = 0; i < recorded; ++i) {
        Dl_info info;
        const uintptr_t base = dladdr(functions[i], &info) != 0 ? (uintptr_t)info.dli_fbase : 0;
        fprintf(out, "%c %lx\n", entries[i] ? '>' : '<', (unsigned long)((uintptr_t)functions[i] - base));
    }
    fclose(out);
}
