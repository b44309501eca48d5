/* decode_header's scanner: plain text and encoded words ("=?charset?encoding?text?="). The
 * runs it only passes over (plain text up to the next "=?", encoded text up to "?=") are found
 * 16 bytes at a time, and every run is taken straight from the input. Every byte is looked at
 * once on the way, so the scan also notes a NUL byte, which the module refuses. */
#include "skimscan_util.h"

/* Hexadecimal digit values; 255 for anything else. */
static const unsigned char qp[256] = {
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
      0,   1,   2,   3,   4,   5,   6,   7,   8,   9, 255, 255, 255, 255, 255, 255,
    255,  10,  11,  12,  13,  14,  15, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255,  10,  11,  12,  13,  14,  15, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
};

/* The standard Base64 alphabet; 255 for anything else, the pad "=" included. */
static const unsigned char b64[256] = {
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  62, 255, 255, 255,  63,
     52,  53,  54,  55,  56,  57,  58,  59,  60,  61, 255, 255, 255, 255, 255, 255,
    255,   0,   1,   2,   3,   4,   5,   6,   7,   8,   9,  10,  11,  12,  13,  14,
     15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25, 255, 255, 255, 255, 255,
    255,  26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  36,  37,  38,  39,  40,
     41,  42,  43,  44,  45,  46,  47,  48,  49,  50,  51, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
};

/* The Q decoder over len bytes. With to_close set it also ends the encoded text: it stops at
 * the first "?=" and tells in *used how far it read, so the closing is found in the same pass
 * as the decoding. A triple never reaches past that "?=": '?' is not a hex digit. *nul becomes
 * non-zero if a byte read is a NUL. */
static inline size_t q_run(const unsigned char *s, size_t len, char *out, int to_close,
                           size_t *used, unsigned *nul)
{
    size_t i = 0;
    size_t n = 0;
    unsigned zero = 0;
#if defined(__SSE2__)
    __m128i zeros = _mm_setzero_si128();
    /* 16 bytes at a time up to the next '=' (or '?'), with '_' turned into a space on the way.
     * The store may run ahead of the result, never past out + len: n <= i always. */
    const __m128i underscore = _mm_set1_epi8('_');
    const __m128i equals = _mm_set1_epi8('=');
    const __m128i question = _mm_set1_epi8('?');
    const __m128i to_space = _mm_set1_epi8('_' ^ ' ');
    while (len - i >= 16) {
        __m128i v = _mm_loadu_si128((const __m128i *)(const void *)(s + i));
        __m128i fixed = _mm_xor_si128(v, _mm_and_si128(_mm_cmpeq_epi8(v, underscore), to_space));
        __m128i stops = _mm_cmpeq_epi8(v, equals);
        int mask;
        if (to_close)
            stops = _mm_or_si128(stops, _mm_cmpeq_epi8(v, question));
        mask = _mm_movemask_epi8(stops);
        zeros = _mm_or_si128(zeros, _mm_cmpeq_epi8(v, _mm_setzero_si128()));
        _mm_storeu_si128((__m128i *)(void *)(out + n), fixed);
        if (mask == 0) {
            i += 16;
            n += 16;
            continue;
        }
        i += (size_t)__builtin_ctz((unsigned)mask);
        n += (size_t)__builtin_ctz((unsigned)mask);
        if (s[i] == '?') {
            if (i + 1 < len && s[i + 1] == '=')
                goto done;
            out[n++] = '?';
            i++;
            continue;
        }
        /* Escapes that follow each other (a UTF-8 letter is two or three) without going back
         * to the blocks. */
        do {
            if (i + 2 < len && (qp[s[i + 1]] | qp[s[i + 2]]) != 255) {
                out[n++] = (char)(qp[s[i + 1]] * 16 + qp[s[i + 2]]);
                i += 3;
            } else {
                out[n++] = '=';
                i++;
            }
        } while (i < len && s[i] == '=');
    }
#endif
    while (i < len) {
        unsigned char c = s[i];
        zero |= c == 0;
        if (to_close && c == '?' && i + 1 < len && s[i + 1] == '=')
            break;
        if (c == '=' && i + 2 < len && (qp[s[i + 1]] | qp[s[i + 2]]) != 255) {
            out[n++] = (char)(qp[s[i + 1]] * 16 + qp[s[i + 2]]);
            i += 3;
            continue;
        }
        out[n++] = c == '_' ? ' ' : (char)c;
        i++;
    }
#if defined(__SSE2__)
done:
    zero |= (unsigned)_mm_movemask_epi8(zeros);
#endif
    *nul |= zero;
    *used = i;
    return n;
}

/* The B decoder over len bytes: one stream of 6-bit values, bytes outside the alphabet (pads
 * included) passed over wherever they stand. to_close and *used as for q_run; '?' is outside
 * the alphabet, and so is a NUL: *nul as for q_run. */
static inline size_t b_run(const unsigned char *s, size_t len, char *out, int to_close,
                           size_t *used, unsigned *nul)
{
    unsigned long acc = 0;
    int values = 0;
    size_t n = 0;
    size_t i = 0;
    while (i < len) {
        unsigned char v;
        /* A whole group of alphabet bytes at a group boundary, the usual case, in one go. (Two
         * groups a step measured slower: one more loop to leave at a varying place.) */
        while (values == 0 && len - i >= 4) {
            unsigned w = b64[s[i]], x = b64[s[i + 1]], y = b64[s[i + 2]], z = b64[s[i + 3]];
            unsigned long g;
            if ((w | x | y | z) & 0xC0)
                break;
            g = ((unsigned long)w << 18) | (x << 12) | (y << 6) | z;
            out[n++] = (char)(g >> 16);
            out[n++] = (char)(g >> 8);
            out[n++] = (char)g;
            i += 4;
        }
        /* The usual end of a padded word, "xx==?=" or "xxx=?=", in one step instead of a
         * byte at a time: its length varies from word to word, which no predictor follows. */
        if (to_close && values == 0 && len - i >= 6 && s[i + 3] == '=' && s[i + 4] == '?' &&
            s[i + 5] == '=') {
            unsigned a = b64[s[i]], b = b64[s[i + 1]], c = b64[s[i + 2]];
            if ((a | b) < 64 && (c < 64 || s[i + 2] == '=')) {
                unsigned long g = ((unsigned long)a << 18) | (b << 12) | ((c & 63) << 6);
                /* Two bytes, one of them kept when c is a pad: n + 2 <= 3 * i / 4 + 2 <= len. */
                out[n] = (char)(g >> 16);
                out[n + 1] = (char)(g >> 8);
                n += 1 + (c < 64);
                i += 4;
                break;
            }
        }
        if (i == len)
            break;
        v = b64[s[i]];
        if (v == 255) {
            *nul |= s[i] == 0;
            if (to_close && s[i] == '?' && i + 1 < len && s[i + 1] == '=')
                break;
            i++;
            continue;
        }
        acc = (acc << 6) | v;
        i++;
        if (++values == 4) {
            out[n++] = (char)(acc >> 16);
            out[n++] = (char)(acc >> 8);
            out[n++] = (char)acc;
            acc = 0;
            values = 0;
        }
    }
    if (values == 3) {
        out[n++] = (char)(acc >> 10);
        out[n++] = (char)(acc >> 2);
    } else if (values == 2) {
        out[n++] = (char)(acc >> 4);
    }
    *used = i;
    return n;
}

size_t skim_q_decode(const char *in, size_t len, char *out)
{
    size_t used;
    unsigned nul = 0;
    return q_run((const unsigned char *)in, len, out, 0, &used, &nul);
}

size_t skim_b_decode(const char *in, size_t len, char *out)
{
    size_t used;
    unsigned nul = 0;
    return b_run((const unsigned char *)in, len, out, 0, &used, &nul);
}

typedef struct word_scan {
    skim_buf charset;   /* lowercased copy of the current word's charset */
    skim_buf decoded;   /* output of the decoders, reused for every word of the call */
    const skim_allocator *alloc;
    skim_piece_fn on_piece;
    void *ctx;
    const char *text;   /* the whole text */
    unsigned nul;       /* non-zero once a NUL was read */
} word_scan;

#if defined(__SSE2__)
/* The bytes of the 16 at p that are c, and those that are NUL, as bit masks. */
static inline unsigned masks_of(const char *p, char c, unsigned *zero)
{
    __m128i v = _mm_loadu_si128((const __m128i *)(const void *)p);
    *zero = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128()));
    return (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
}
#endif

/* First c in [p, end), or end, noting a NUL among the bytes read. A short rest is read as the
 * last 16 bytes of the text, shifted down; only in a text of fewer, byte by byte. */
static inline const char *find_byte(word_scan *w, const char *p, const char *end, char c)
{
#if defined(__SSE2__)
    unsigned zero;
    unsigned mask;
    while (end - p >= 16) {
        mask = masks_of(p, c, &zero);
        w->nul |= zero;
        if (mask != 0)
            return p + __builtin_ctz(mask);
        p += 16;
    }
    if (p < end && end - w->text >= 16) {
        unsigned shift = (unsigned)(16 - (end - p));
        mask = masks_of(end - 16, c, &zero) >> shift;
        w->nul |= zero >> shift;
        return mask != 0 ? p + __builtin_ctz(mask) : end;
    }
#endif
    for (; p < end && *p != c; p++)
        w->nul |= *p == '\0';
    return p;
}

/* First place in [p, end) where a then b stand, or NULL. */
static inline const char *find_pair(word_scan *w, const char *p, const char *end, char a, char b)
{
    while (p < end) {
        const char *q = find_byte(w, p, end, a);
        /* Not q + 1 >= end: q may be end itself, and end + 1 is no pointer C allows. */
        if (end - q < 2)
            return NULL;
        if (q[1] == b)
            return q;
        p = q + 1;
    }
    return NULL;
}

static skim_status emit_plain(word_scan *w, const char *p, const char *q)
{
    if (p == q)
        return SKIM_OK;
    return w->on_piece(w->ctx, p, (size_t)(q - p), NULL, 0) != 0 ? SKIM_STOPPED : SKIM_OK;
}

/* Copies [p, q) lowercased. Whole 16-byte blocks are read while the text has them (past q
 * when the charset is short, never past end) and stored whole, so the buffer keeps 16 spare
 * bytes; the rest goes byte by byte. */
static skim_status set_charset(word_scan *w, const char *p, const char *q, const char *end)
{
    size_t len = (size_t)(q - p);
    size_t i = 0;
    char *out;
    if (len > ((size_t)-1) - 16 || skim_buf_reserve(&w->charset, len + 16, w->alloc) != 0)
        return SKIM_NO_MEMORY;
    out = w->charset.data;
#if defined(__SSE2__)
    {
        const __m128i before_a = _mm_set1_epi8('A' - 1);
        const __m128i after_z = _mm_set1_epi8('Z' + 1);
        const __m128i case_bit = _mm_set1_epi8(0x20);
        while (i < len && end - (p + i) >= 16) {
            __m128i v = _mm_loadu_si128((const __m128i *)(const void *)(p + i));
            __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, before_a), _mm_cmplt_epi8(v, after_z));
            _mm_storeu_si128((__m128i *)(void *)(out + i),
                             _mm_add_epi8(v, _mm_and_si128(upper, case_bit)));
            i += 16;
        }
    }
#endif
    if (i < len) {
        memcpy(out + i, p + i, len - i);
        skim_ascii_lower(out + i, len - i);
    }
    w->charset.len = len;
    out[len] = '\0';
    return SKIM_OK;
}

static skim_status emit_word(word_scan *w, const char *text, size_t len)
{
    const char *charset = w->charset.len ? w->charset.data : NULL;
    if (w->on_piece(w->ctx, text, len, charset, w->charset.len) != 0)
        return SKIM_STOPPED;
    return SKIM_OK;
}

/* The encoded text of a B or Q word from text: decoded up to its "?=" (or the end of the
 * text, as if closed there), reported unless it is empty. *close gets where it stopped. */
static skim_status decode_word(word_scan *w, const char *text, const char *end, char encoding,
                               const char **close)
{
    size_t len = (size_t)(end - text);
    size_t used;
    size_t n;
    if (skim_buf_reserve(&w->decoded, len, w->alloc) != 0)
        return SKIM_NO_MEMORY;
    if (encoding == 'b' || encoding == 'B')
        n = b_run((const unsigned char *)text, len, w->decoded.data, 1, &used, &w->nul);
    else
        n = q_run((const unsigned char *)text, len, w->decoded.data, 1, &used, &w->nul);
    *close = text + used;
    return used == 0 ? SKIM_OK : emit_word(w, w->decoded.data, n);
}

/* Any other encoding (none, another letter, a longer name) leaves the text as it stands. */
static skim_status pass_word(word_scan *w, const char *text, const char *end, const char **close)
{
    const char *q = find_pair(w, text, end, '?', '=');
    *close = q != NULL ? q : end;
    return *close == text ? SKIM_OK : emit_word(w, text, (size_t)(*close - text));
}

static int is_decoded(const char *encoding, const char *text)
{
    if (text - encoding != 2)
        return 0;
    return *encoding == 'b' || *encoding == 'B' || *encoding == 'q' || *encoding == 'Q';
}

static skim_status scan(word_scan *w, const char *p, const char *end)
{
    for (;;) {
        const char *open = find_pair(w, p, end, '=', '?');
        const char *charset, *encoding, *text, *close;
        skim_status st;
        if (open == NULL)
            return emit_plain(w, p, end);
        if ((st = emit_plain(w, p, open)) != SKIM_OK)
            return st;
        charset = open + 2;
        encoding = find_byte(w, charset, end, '?');
        if (encoding == end)
            return SKIM_OK;     /* ends inside the charset: the word is dropped */
        encoding++;
        /* The encoding is nearly always one letter. */
        if (end - encoding >= 2 && encoding[0] != '?' && encoding[0] != '\0' &&
            encoding[1] == '?')
            text = encoding + 1;
        else
            text = find_byte(w, encoding, end, '?');
        if (text == end)
            return SKIM_OK;     /* ends inside the encoding: dropped as well */
        text++;
        if ((st = set_charset(w, charset, encoding - 1, end)) != SKIM_OK)
            return st;
        if (is_decoded(encoding, text))
            st = decode_word(w, text, end, *encoding, &close);
        else
            st = pass_word(w, text, end, &close);
        if (st != SKIM_OK || close == end)
            return st;
        p = close + 2;
        if (p < end && skim_is_space((unsigned char)*p))
            p++;
    }
}

skim_status skim_scan_words(const char *text, size_t len, const skim_allocator *alloc,
                            skim_piece_fn on_piece, void *ctx, int *has_nul)
{
    word_scan w;
    skim_status st;
    skim_buf_init(&w.charset);
    skim_buf_init(&w.decoded);
    w.alloc = alloc;
    w.on_piece = on_piece;
    w.ctx = ctx;
    w.text = text;
    w.nul = 0;
    st = scan(&w, text, text + len);
    skim_buf_free(&w.charset, alloc);
    skim_buf_free(&w.decoded, alloc);
    if (has_nul != NULL)
        *has_nul = w.nul != 0;
    return st;
}
