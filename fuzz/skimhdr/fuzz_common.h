/* Shared pieces of the skimhdr fuzzers: an allocator that can be told to fail, and checks
 * that abort so libFuzzer reports the input. */
#ifndef SKIMHDR_FUZZ_COMMON_H
#define SKIMHDR_FUZZ_COMMON_H

#include "skimscan.h"

#include <stdio.h>
#include <stdlib.h>

#define FUZZ_CHECK(cond)                                                          \
    do {                                                                          \
        if (!(cond)) {                                                            \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                              \
        }                                                                         \
    } while (0)

/* Fails the allocation numbered fail_at (1 for the first); 0 never fails. */
typedef struct fuzz_alloc_state {
    unsigned calls;
    unsigned fail_at;
    long live;
} fuzz_alloc_state;

static inline void *fuzz_resize(void *ctx, void *old, size_t size)
{
    fuzz_alloc_state *st = (fuzz_alloc_state *)ctx;
    void *p;
    if (++st->calls == st->fail_at)
        return NULL;
    p = realloc(old, size);
    if (p != NULL && old == NULL)
        st->live++;
    return p;
}

static inline void fuzz_release(void *ctx, void *block)
{
    fuzz_alloc_state *st = (fuzz_alloc_state *)ctx;
    st->live--;
    free(block);
}

static inline skim_allocator fuzz_allocator(fuzz_alloc_state *st, unsigned fail_at)
{
    skim_allocator a;
    st->calls = 0;
    st->fail_at = fail_at;
    st->live = 0;
    a.resize = fuzz_resize;
    a.release = fuzz_release;
    a.ctx = st;
    return a;
}

#endif
