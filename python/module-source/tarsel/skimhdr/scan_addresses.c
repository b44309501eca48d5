/* parse_addresses's scanner and the two text functions behind its results: a state machine
 * with fixed buffers. The bytes that only go into the address (or are only passed over) are
 * taken as runs, found by a table per state; the machine steps byte by byte only at the bytes
 * that steer it. */
#include "skimscan_util.h"

typedef enum {
    AS_HEADER_NAME,
    AS_BETWEEN,
    AS_ADDRESS,
    AS_QUOTED,
    AS_COMMENT,
    AS_ANGLE
} address_state;

/* Each buffer has a mark per byte beside it (skim_marked): quoted whitespace is told apart by
 * its mark, so every byte keeps its value, 8-bit ones included. */
typedef struct address_scan {
    char address[SKIM_ADDRESS_MAX + 1];
    unsigned char address_quoted[SKIM_ADDRESS_MAX + 1];
    size_t address_len;
    char name[SKIM_ADDRESS_MAX + 1];
    unsigned char name_quoted[SKIM_ADDRESS_MAX + 1];
    size_t name_len;
    address_state ret;      /* where a quote or comment returns to */
    size_t depth;           /* of nested comments */
    skim_pair_fn on_pair;
    void *ctx;
} address_scan;

/* Bytes beyond the limit are dropped, so a longer address is cut. */
static void append_marked(address_scan *s, char c, unsigned char quoted)
{
    if (s->address_len < SKIM_ADDRESS_MAX) {
        s->address_quoted[s->address_len] = quoted;
        s->address[s->address_len++] = c;
    }
}

static void append(address_scan *s, char c)
{
    append_marked(s, c, 0);
}

/* A run of unmarked bytes, cut like single ones at the limit. */
static void append_run(address_scan *s, const char *p, size_t n)
{
    size_t room = SKIM_ADDRESS_MAX - s->address_len;
    if (n > room)
        n = room;
    memcpy(s->address + s->address_len, p, n);
    memset(s->address_quoted + s->address_len, 0, n);
    s->address_len += n;
}

/* The bytes that steer each state; any other byte is appended (Address, Quoted, Angle) or
 * passed over (Header name, Comment) without a change of state. A backslash and a line feed
 * steer every state. In Quoted, whitespace steers too, since it is appended marked. Between
 * has no runs: its first other byte moves to Address. */
#define STEERS_ALL ['\\'] = 1, ['\n'] = 1
static const unsigned char steers_header_name[256] = {STEERS_ALL, [':'] = 1};
static const unsigned char steers_address[256] = {
    STEERS_ALL, [','] = 1, ['<'] = 1, ['('] = 1, ['"'] = 1};
static const unsigned char steers_quoted[256] = {
    STEERS_ALL, ['"'] = 1, [' '] = 1, ['\t'] = 1, ['\v'] = 1, ['\f'] = 1, ['\r'] = 1};
static const unsigned char steers_comment[256] = {STEERS_ALL, ['('] = 1, [')'] = 1};
static const unsigned char steers_angle[256] = {
    STEERS_ALL, ['>'] = 1, ['('] = 1, ['<'] = 1, ['"'] = 1};

/* The end of the run of bytes in [p, end) that don't steer the state. */
static const char *run_end(const char *p, const char *end, const unsigned char *steers)
{
    while (p < end && !steers[(unsigned char)*p])
        p++;
    return p;
}

/* The same for the states whose runs are long (addresses, comments), 16 bytes at a time:
 * a to f are the state's steering bytes (repeated where it has fewer), its table takes the
 * short rest. */
static inline const char *long_run_end(const char *p, const char *end,
                                       const unsigned char *steers, char a, char b, char c,
                                       char d, char e, char f)
{
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c);
    const __m128i vd = _mm_set1_epi8(d), ve = _mm_set1_epi8(e), vf = _mm_set1_epi8(f);
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128((const __m128i *)(const void *)p);
        __m128i hits = _mm_or_si128(
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)),
                         _mm_or_si128(_mm_cmpeq_epi8(v, vc), _mm_cmpeq_epi8(v, vd))),
            _mm_or_si128(_mm_cmpeq_epi8(v, ve), _mm_cmpeq_epi8(v, vf)));
        int mask = _mm_movemask_epi8(hits);
        if (mask != 0)
            return p + __builtin_ctz((unsigned)mask);
        p += 16;
    }
#else
    (void)a, (void)b, (void)c, (void)d, (void)e, (void)f;
#endif
    return run_end(p, end, steers);
}

/* Takes the run at p in state st: appends it or passes over it. Returns where it ends. */
static const char *take_run(address_scan *s, address_state st, const char *p, const char *end)
{
    const char *q;
    switch (st) {
    case AS_HEADER_NAME:
        return run_end(p, end, steers_header_name);
    case AS_COMMENT:
        return long_run_end(p, end, steers_comment, '\\', '\n', '(', ')', '(', ')');
    case AS_ADDRESS:
        q = long_run_end(p, end, steers_address, '\\', '\n', ',', '<', '(', '"');
        break;
    case AS_QUOTED:
        q = run_end(p, end, steers_quoted);
        break;
    case AS_ANGLE:
        q = long_run_end(p, end, steers_angle, '\\', '\n', '>', '(', '<', '"');
        break;
    default:
        return p;
    }
    if (q > p)
        append_run(s, p, (size_t)(q - p));
    return q;
}

static int emit(address_scan *s)
{
    int rc;
    skim_marked name, address;
    s->address[s->address_len] = '\0';
    name.bytes = s->name;
    name.quoted = s->name_quoted;
    name.len = s->name_len;
    address.bytes = s->address;
    address.quoted = s->address_quoted;
    address.len = s->address_len;
    rc = s->on_pair(s->ctx, &name, &address);
    s->address_len = 0;
    s->name_len = 0;
    s->name[0] = '\0';
    return rc;
}

static int emit_if_any(address_scan *s)
{
    return s->address_len > 0 ? emit(s) : 0;
}

/* Text before '<' is the display name. */
static void open_angle(address_scan *s)
{
    if (s->address_len > 0) {
        memcpy(s->name, s->address, s->address_len);
        memcpy(s->name_quoted, s->address_quoted, s->address_len);
        s->name_len = s->address_len;
        s->name[s->name_len] = '\0';
    }
    s->address_len = 0;
}

/* Enters a comment or a quoted string; the scan returns to back when it closes. */
static address_state open_comment(address_scan *s, address_state back)
{
    s->ret = back;
    s->depth = 1;
    return AS_COMMENT;
}

static address_state open_quote(address_scan *s, address_state back)
{
    s->ret = back;
    return AS_QUOTED;
}

static int is_folded(const char *p, const char *end)
{
    return p + 1 < end && (p[1] == ' ' || p[1] == '\t');
}

static int is_plain_space(const char *bytes, const unsigned char *quoted, size_t i)
{
    return skim_is_space((unsigned char)bytes[i]) && !quoted[i];
}

/* The end of the first header line: what was read is emitted and nothing after it is. */
static skim_status finish_line(address_scan *s)
{
    if (s->address_len == 0)
        return SKIM_OK;
    while (s->address_len > 0 && is_plain_space(s->address, s->address_quoted, s->address_len - 1))
        s->address_len--;
    return emit(s) != 0 ? SKIM_STOPPED : SKIM_OK;
}

/* The end of the text: a pending address counts only outside quotes, comments and angle
 * brackets. */
static skim_status finish_text(address_scan *s, address_state st)
{
    if (st != AS_BETWEEN && st != AS_ADDRESS)
        return SKIM_OK;
    return emit_if_any(s) != 0 ? SKIM_STOPPED : SKIM_OK;
}

skim_status skim_scan_addresses(const char *text, size_t len, skim_pair_fn on_pair, void *ctx)
{
    address_scan s;
    address_state st = AS_HEADER_NAME;
    const char *p = text;
    const char *end = text + len;
    s.address_len = 0;
    s.name_len = 0;
    s.name[0] = '\0';
    s.ret = AS_BETWEEN;
    s.depth = 0;
    s.on_pair = on_pair;
    s.ctx = ctx;

    for (; p < end; p++) {
        char c;
        p = take_run(&s, st, p, end);
        if (p == end)
            break;
        c = *p;
        if (c == '\\') {
            /* A backslash that ends the text escapes nothing; the text ends there. */
            if (p + 1 == end)
                break;
            p++;
            if (st != AS_COMMENT)
                append(&s, *p);
            continue;
        }
        if (c == '\n' && !is_folded(p, end))
            return finish_line(&s);
        switch (st) {
        case AS_HEADER_NAME:
            if (c == ':')
                st = AS_BETWEEN;
            break;
        case AS_BETWEEN:
            if (c == '"') {
                st = open_quote(&s, AS_BETWEEN);
            } else if (c == '<') {
                open_angle(&s);
                st = AS_ANGLE;
            } else if (c == '(') {
                st = open_comment(&s, AS_BETWEEN);
            } else if (c != ',' && !skim_is_space((unsigned char)c)) {
                append(&s, c);      /* looked at again in Address, where it is appended */
                st = AS_ADDRESS;
            }
            break;
        case AS_ADDRESS:
            if (c == ',') {
                if (emit_if_any(&s) != 0)
                    return SKIM_STOPPED;
                st = AS_BETWEEN;
            } else if (c == '<') {
                open_angle(&s);
                st = AS_ANGLE;
            } else if (c == '(') {
                st = open_comment(&s, AS_ADDRESS);
            } else if (c == '"') {
                append(&s, c);
                st = open_quote(&s, AS_ADDRESS);
            } else {
                append(&s, c);
            }
            break;
        case AS_QUOTED:
            if (c == '"')
                st = s.ret;
            else
                append_marked(&s, c, skim_is_space((unsigned char)c));
            break;
        case AS_COMMENT:
            if (c == '(') {
                s.depth++;
            } else if (c == ')') {
                if (--s.depth == 0)
                    st = s.ret;
            }
            break;
        case AS_ANGLE:
            if (c == '>') {
                if (emit(&s) != 0)
                    return SKIM_STOPPED;
                st = AS_BETWEEN;
            } else if (c == '(') {
                st = open_comment(&s, AS_ANGLE);
            } else if (c == '<') {
                s.address_len = 0;
            } else if (c == '"') {
                append(&s, c);
                st = open_quote(&s, AS_ANGLE);
            } else {
                append(&s, c);
            }
            break;
        }
    }
    return finish_text(&s, st);
}

size_t skim_trim_whitespace_and_strip_quotes(const skim_marked *in, char *out)
{
    size_t start;
    size_t len = skim_trimmed_range(in, &start);
    memmove(out, in->bytes + start, len);
    return len;
}

size_t skim_trimmed_range(const skim_marked *in, size_t *first)
{
    const char *b = in->bytes;
    size_t start = 0;
    size_t stop = in->len;
    while (start < stop && is_plain_space(b, in->quoted, start))
        start++;
    if (start < stop && b[start] == '"')
        start++;
    if (start < stop) {
        /* The first remaining byte stays, whatever it is. */
        while (stop - start > 1 && is_plain_space(b, in->quoted, stop - 1))
            stop--;
        if (b[stop - 1] == '"')
            stop--;
    }
    *first = start;
    return stop - start;
}

#if defined(__SSE2__)
/* The whitespace bytes among the 16 at p as a bit mask: space, or 9 to 13 (the bytes for which
 * c - 9, wrapped, is at most 4). */
static inline unsigned space_mask(const char *p)
{
    __m128i v = _mm_loadu_si128((const __m128i *)(const void *)p);
    __m128i low = _mm_subs_epu8(_mm_sub_epi8(v, _mm_set1_epi8(9)), _mm_set1_epi8(4));
    return (unsigned)_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')),
                                                    _mm_cmpeq_epi8(low, _mm_setzero_si128())));
}
#endif

/* 16 bytes at a time; a short rest is read as the last 16 bytes of the buffer, shifted down. */
size_t skim_whitespace_free_prefix(const skim_marked *in)
{
    size_t i = 0;
#if defined(__SSE2__)
    while (in->len - i >= 16) {
        unsigned mask = space_mask(in->bytes + i);
        if (mask != 0)
            return i + (size_t)__builtin_ctz(mask);
        i += 16;
    }
    if (i < in->len && in->len >= 16) {
        unsigned mask = space_mask(in->bytes + in->len - 16) >> (16 - (in->len - i));
        return mask != 0 ? i + (size_t)__builtin_ctz(mask) : in->len;
    }
#endif
    while (i < in->len && !skim_is_space((unsigned char)in->bytes[i]))
        i++;
    return i;
}

/* Whitespace right after "?=" or right before "=?" separates encoded words and is kept.
 * Only bytes inside the buffer are looked at around it. */
static int keeps_space(const char *in, size_t len, size_t i)
{
    if (i >= 2 && in[i - 2] == '?' && in[i - 1] == '=')
        return 1;
    return i + 2 < len && in[i + 1] == '=' && in[i + 2] == '?';
}

/* Most addresses hold no whitespace at all: the bytes between whitespace are copied as runs. */
size_t skim_remove_whitespace(const skim_marked *in, char *out)
{
    const char *b = in->bytes;
    size_t n = 0;
    size_t i = 0;
    while (i < in->len) {
        size_t start = i;
        while (i < in->len && !skim_is_space((unsigned char)b[i]))
            i++;
        memcpy(out + n, b + start, i - start);
        n += i - start;
        if (i == in->len)
            break;
        if (in->quoted[i] || keeps_space(b, in->len, i))
            out[n++] = b[i];
        i++;
    }
    return n;
}
