/* Private helpers shared by the scanners: the growable buffer and the byte searches. */
#ifndef SKIMSCAN_UTIL_H
#define SKIMSCAN_UTIL_H

#include "skimscan.h"

#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#define SKIM_BUF_FIRST 1024

/* A buffer that grows as the module always has: from 1024 bytes, doubled until it exceeds the
 * length needed, with one spare byte for a terminating NUL. The first 1024 bytes are a block
 * inside the struct, so the usual short header costs no allocation; growing past them moves
 * the contents to the heap. data may point into the struct itself: never copy one. */
typedef struct skim_buf {
    char *data;
    size_t len;
    size_t cap;
    char first[SKIM_BUF_FIRST + 1];
} skim_buf;

static inline void skim_buf_init(skim_buf *b)
{
    b->data = b->first;
    b->len = 0;
    b->cap = SKIM_BUF_FIRST;
    b->first[0] = '\0';
}

/* Makes the capacity exceed need; 0 on success, -1 when the memory can't be had. */
int skim_buf_grow(skim_buf *b, size_t need, const skim_allocator *alloc);

/* Inline: most buffers never leave the struct, and then there is nothing to release. */
static inline void skim_buf_free(skim_buf *b, const skim_allocator *alloc)
{
    if (b->data != b->first)
        alloc->release(alloc->ctx, b->data);
    skim_buf_init(b);
}

static inline int skim_buf_reserve(skim_buf *b, size_t need, const skim_allocator *alloc)
{
    return need < b->cap ? 0 : skim_buf_grow(b, need, alloc);
}

static inline int skim_buf_append(skim_buf *b, const char *p, size_t n,
                                  const skim_allocator *alloc)
{
    if (n > ((size_t)-1) - b->len)
        return -1;
    if (skim_buf_reserve(b, b->len + n, alloc) != 0)
        return -1;
    memcpy(b->data + b->len, p, n);
    b->len += n;
    b->data[b->len] = '\0';
    return 0;
}

static inline int skim_buf_push(skim_buf *b, char c, const skim_allocator *alloc)
{
    return skim_buf_append(b, &c, 1, alloc);
}

/* Without a branch per byte: charsets mix cases in no pattern a predictor could learn. */
static inline void skim_ascii_lower(char *p, size_t n)
{
    size_t i;
    for (i = 0; i < n; i++) {
        unsigned char c = (unsigned char)p[i];
        p[i] = (char)(c + (((unsigned)(c - 'A') < 26u) << 5));
    }
}

/* Whitespace of the default ("C") locale, fixed here so a locale set by the interpreter
 * can't change it: bytes of 128 and above are never whitespace. */
static inline int skim_is_space(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

/* First c in [p, end), or end. Inline, because most runs searched are a few dozen bytes,
 * where a call to memchr costs more than the search. */
static inline const char *skim_find_byte(const char *p, const char *end, char c)
{
#if defined(__SSE2__)
    const __m128i needle = _mm_set1_epi8(c);
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128((const __m128i *)(const void *)p);
        int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(v, needle));
        if (mask != 0)
            return p + __builtin_ctz((unsigned)mask);
        p += 16;
    }
#endif
    /* The short rest: libc's memchr takes it in one masked step, without a loop to mispredict. */
    {
        const char *q = p < end ? (const char *)memchr(p, c, (size_t)(end - p)) : NULL;
        return q != NULL ? q : end;
    }
}

/* First place in [p, end) where a then b stand, or NULL. */
static inline const char *skim_find_pair(const char *p, const char *end, char a, char b)
{
    while (p < end) {
        const char *q = skim_find_byte(p, end, a);
        /* Not q + 1 >= end: q may be end itself, and end + 1 is no pointer C allows. */
        if (end - q < 2)
            return NULL;
        if (q[1] == b)
            return q;
        p = q + 1;
    }
    return NULL;
}

#endif
