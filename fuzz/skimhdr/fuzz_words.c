/* decode_header's scanner and the two decoders on arbitrary bytes, also with failing
 * allocations and a callback that stops it. */
#include "fuzz_common.h"

#include <stdint.h>
#include <string.h>

typedef struct pieces {
    size_t checksum;    /* of bytes read only to be read */
    size_t count;
    size_t stop_after;
    size_t text_len;
    char *log;          /* every piece as length, text, charset length, charset */
    size_t log_len;
} pieces;

static void log_bytes(pieces *p, const void *data, size_t len)
{
    if (p->log == NULL || len == 0)
        return;
    memcpy(p->log + p->log_len, data, len);
    p->log_len += len;
}

static void log_piece(pieces *p, const char *text, size_t text_len, const char *charset,
                      size_t charset_len)
{
    /* Logged apart from the length, so that a null charset and an empty one do not look alike. */
    int none = charset == NULL;
    log_bytes(p, &text_len, sizeof text_len);
    log_bytes(p, text, text_len);
    log_bytes(p, &none, sizeof none);
    log_bytes(p, &charset_len, sizeof charset_len);
    log_bytes(p, charset, charset_len);
}

static int on_piece(void *ctx, const char *text, size_t text_len, const char *charset,
                    size_t charset_len)
{
    pieces *p = (pieces *)ctx;
    size_t i;
    FUZZ_CHECK(text_len <= p->text_len);
    FUZZ_CHECK(charset == NULL ? charset_len == 0 : charset_len > 0);
    for (i = 0; i < charset_len; i++)
        FUZZ_CHECK(!(charset[i] >= 'A' && charset[i] <= 'Z') && charset[i] != '?');
    if (charset != NULL) {
        /* NUL-terminated, with 16 bytes from its start to read: outside the buffer, ASan
         * stops here. */
        unsigned char sum = 0;
        FUZZ_CHECK(charset[charset_len] == '\0');
        for (i = 0; i < 16; i++)
            sum = (unsigned char)(sum + (unsigned char)charset[i]);
        p->checksum += sum;
    }
    if (text_len > 0) {
        /* Reads the whole piece, so a range outside the text or the buffers is caught. */
        char *copy = (char *)malloc(text_len);
        FUZZ_CHECK(copy != NULL);
        memcpy(copy, text, text_len);
        free(copy);
    }
    log_piece(p, text, text_len, charset, charset_len);
    p->count++;
    return p->stop_after != 0 && p->count == p->stop_after;
}

static const char *find_pair(const char *p, const char *end, char a, char b)
{
    for (; p + 1 < end; p++)
        if (p[0] == a && p[1] == b)
            return p;
    return NULL;
}

static const char *find_byte(const char *p, const char *end, char c)
{
    while (p < end && *p != c)
        p++;
    return p;
}

/* The scan done the slow way: plain byte searches and the public decoders over each encoded
 * text once its end is known. The scanner finds the end while it decodes; both must agree. */
static void reference_scan(const char *p, const char *end, pieces *out)
{
    char *decoded = (char *)malloc((size_t)(end - p) + 1);
    char *lowered = (char *)malloc((size_t)(end - p) + 1);
    FUZZ_CHECK(decoded != NULL && lowered != NULL);
    for (;;) {
        const char *open = find_pair(p, end, '=', '?');
        const char *cs, *enc, *text, *close;
        size_t cs_len, i, n;
        if (open == NULL) {
            if (p < end)
                log_piece(out, p, (size_t)(end - p), NULL, 0);
            break;
        }
        if (p < open)
            log_piece(out, p, (size_t)(open - p), NULL, 0);
        cs = open + 2;
        /* From here on, "=?utf-8?q?a_b?=" serves as the example: cs is at 2, enc ends up at 8 and
           text at 10. */
        enc = find_byte(cs, end, '?');
        /* Without a complete opening the rest is dropped, so "ab=?utf" gives the single piece
           "ab". */
        if (enc == end)
            break;
        enc++;
        text = find_byte(enc, end, '?');
        if (text == end)
            break;
        text++;
        /* The search starts after the '?' that ends the encoding, so in "=?utf-8?q?=41?=" that '?'
           and the '=' of "=41" are not taken for the end. */
        close = find_pair(text, end, '?', '=');
        /* An encoded word that is never closed runs to the end of the text and is still decoded. */
        if (close == NULL)
            close = end;
        /* enc is already past the '?', hence the 1: 8 - 1 - 2 = 5 in the example, the length of
           "utf-8". */
        cs_len = (size_t)(enc - 1 - cs);
        for (i = 0; i < cs_len; i++)
            lowered[i] = (char)(cs[i] >= 'A' && cs[i] <= 'Z' ? cs[i] + 32 : cs[i]);
        if (close > text) {
            const char *piece = text;
            n = (size_t)(close - text);
            /* A difference of 2 is one letter and its '?'. With any other encoding the text is
               logged as it stands, under its charset. */
            if (text - enc == 2 && (*enc == 'q' || *enc == 'Q')) {
                n = skim_q_decode(text, n, decoded);
                piece = decoded;
            } else if (text - enc == 2 && (*enc == 'b' || *enc == 'B')) {
                n = skim_b_decode(text, n, decoded);
                piece = decoded;
            }
            log_piece(out, piece, n, cs_len ? lowered : NULL, cs_len);
        }
        if (close == end)
            break;
        p = close + 2;
        /* Just one whitespace byte after "?=" is dropped; a second one begins the next plain
           piece. */
        if (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r')))
            p++;
    }
    free(lowered);
    free(decoded);
}

/* Each piece logs at most its own bytes plus a few words; pieces never overlap the text. */
static size_t log_room(size_t size)
{
    /* A piece logs two lengths and one int, so the factor 4 leaves slack. With 8-byte size_t and
       4-byte int, 10 input bytes get 20 + 11 * 4 * 12 = 548. */
    return size * 2 + (size + 1) * 4 * (sizeof(size_t) + sizeof(int));
}

static void check_decoders(const char *in, size_t len)
{
    char *out = (char *)malloc(len ? len : 1);   /* exactly the bound the decoders promise */
    FUZZ_CHECK(out != NULL);
    FUZZ_CHECK(skim_q_decode(in, len, out) <= len);
    /* Four base64 characters carry three bytes, and the division rounds down: 7 input bytes may
       give at most 5. */
    FUZZ_CHECK(skim_b_decode(in, len, out) <= len * 3 / 4);
    free(out);
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = (const char *)data;
    fuzz_alloc_state st;
    skim_allocator a;
    pieces all = {0, 0, 0, size, NULL, 0};
    pieces once = {0, 0, 1, size, NULL, 0};
    pieces ref = {0, 0, 0, size, NULL, 0};
    unsigned fail_at;
    int has_nul = -1;
    skim_status s;

    all.log = (char *)malloc(log_room(size));
    ref.log = (char *)malloc(log_room(size));
    FUZZ_CHECK(all.log != NULL && ref.log != NULL);
    s = skim_scan_words(text, size, &skim_libc_allocator, on_piece, &all, &has_nul);
    FUZZ_CHECK(s == SKIM_OK);
    FUZZ_CHECK(has_nul == (size > 0 && memchr(text, '\0', size) != NULL));
    reference_scan(text, text + size, &ref);
    FUZZ_CHECK(ref.log_len == all.log_len && memcmp(ref.log, all.log, all.log_len) == 0);
    free(all.log);
    free(ref.log);
    all.log = NULL;

    a = fuzz_allocator(&st, 0);
    s = skim_scan_words(text, size, &a, on_piece, &once, NULL);
    FUZZ_CHECK(s == (all.count > 0 ? SKIM_STOPPED : SKIM_OK));
    FUZZ_CHECK(st.live == 0);

    for (fail_at = 1; fail_at <= 3; fail_at++) {
        pieces some = {0, 0, 0, size, NULL, 0};
        a = fuzz_allocator(&st, fail_at);
        s = skim_scan_words(text, size, &a, on_piece, &some, NULL);
        FUZZ_CHECK(s == SKIM_OK || s == SKIM_NO_MEMORY);
        FUZZ_CHECK(s == SKIM_NO_MEMORY || some.count == all.count);
        FUZZ_CHECK(st.live == 0);
    }
    check_decoders(text, size);
    return 0;
}
