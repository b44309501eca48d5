/*
 * Backs the scanners' buffers with the C library by default, and holds the slow path that
 * skim_buf_reserve takes once the length needed reaches the capacity.
 */
#include "skimscan_util.h"

#include <stdlib.h>

static void *libc_resize(void *ctx, void *old, size_t size)
{
    (void)ctx;
    return realloc(old, size);
}

static void libc_release(void *ctx, void *block)
{
    (void)ctx;
    free(block);
}

const skim_allocator skim_libc_allocator = {libc_resize, libc_release, NULL};

int skim_buf_grow(skim_buf *b, size_t need, const skim_allocator *alloc)
{
    size_t cap = b->cap;
    int on_heap = b->data != b->first;
    char *data;
    /* Equality also doubles, because capacity must exceed need: at 1024, a need of 1024 gives 2048
       and 5000 gives 8192. */
    while (cap <= need) {
        /* A doubling that would wrap can't be had anyway. */
        if (cap > ((size_t)-1) / 4)
            return -1;
        cap *= 2;
    }
    data = (char *)alloc->resize(alloc->ctx, on_heap ? b->data : NULL, cap + 1);
    if (data == NULL)
        return -1;
    /* The in-struct block can't go through resize, so its bytes and their NUL are copied here. */
    if (!on_heap)
        memcpy(data, b->first, b->len + 1);
    b->data = data;
    b->cap = cap;
    return 0;
}
