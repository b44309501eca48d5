/* parse_header's scanner: a state machine over the bytes of a header section. A field is
 * reported when the first byte of the next line shows that no continuation follows, so the
 * text must end with one more line (normally the empty line) for its last field to count.
 * A NUL byte ends the text as its end does: the scan then reads nothing after it, and the
 * caller, which refuses NUL bytes, needs to look for one only past where the scan stopped. */
#include "skimscan_util.h"

typedef enum {
    ST_START,
    ST_NAME,
    ST_SKIP_LINE,
    ST_BEFORE_VALUE,
    ST_VALUE,
    ST_LINE_END,
    ST_NEXT_LINE,
    ST_CONTINUATION,
    ST_DONE
} header_state;

typedef struct header_scan {
    const char *p;
    const char *end;
    const char *line_start; /* the bytes consumed on the line are p - line_start */
    /* The name and a value of one line are parts of the text, taken from it where they stand;
     * the buffers hold a value that continues on more lines, and a name to lowercase. */
    const char *name_at;
    size_t name_len;
    const char *value_at;
    size_t value_len;
    int value_in_buffer;
    skim_buf name;
    skim_buf value;
    int lowercase_names;
    const skim_allocator *alloc;
    skim_field_fn on_field;
    void *ctx;
    skim_status status;
} header_scan;

static int is_blank(unsigned char c)
{
    return c == ' ' || c == '\t';
}

static int is_line_end(unsigned char c)
{
    return c == '\r' || c == '\n';
}

/* The end of the text, or a NUL that stands for it. */
static int at_end(const header_scan *s, const char *p)
{
    return p == s->end || *p == '\0';
}

#if defined(__SSE2__)
/* The bytes of the 16 at p that are CR, LF or NUL, as a bit mask. */
static inline unsigned line_end_mask(const char *p)
{
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    __m128i v = _mm_loadu_si128((const __m128i *)(const void *)p);
    __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)),
                                _mm_cmpeq_epi8(v, _mm_setzero_si128()));
    return (unsigned)_mm_movemask_epi8(hits);
}
#endif

/* First CR, LF or NUL in [p, end), or end. Values are some dozens of bytes: 32 at a time, so
 * most take one or two steps. */
static inline const char *find_line_end_or_nul(const char *p, const char *end)
{
#if defined(__SSE2__)
    while (end - p >= 32) {
        unsigned mask = line_end_mask(p) | line_end_mask(p + 16) << 16;
        if (mask != 0)
            return p + __builtin_ctz(mask);
        p += 32;
    }
    if (end - p >= 16) {
        unsigned mask = line_end_mask(p);
        if (mask != 0)
            return p + __builtin_ctz(mask);
        p += 16;
    }
#endif
    while (p < end && *p != '\r' && *p != '\n' && *p != '\0')
        p++;
    return p;
}

static header_state fail(header_scan *s, skim_status status)
{
    s->status = status;
    return ST_DONE;
}

static header_state start(header_scan *s)
{
    if (at_end(s, s->p))
        return ST_DONE;
    return is_line_end((unsigned char)*s->p) ? ST_LINE_END : ST_NAME;
}

/* Bytes that may stand in a name: printable 33 to 126 except ':'. */
static int is_name_byte(unsigned char c)
{
    return c >= 33 && c <= 126 && c != ':';
}

/* Collects the name up to its colon. A name is entered at the start of a line, with the name
 * empty, so its shape is: name bytes, then blanks, then the colon. A blank followed by another
 * name byte, or any byte that can't be in a name, ends the scan. */
static header_state name(header_scan *s)
{
    const char *first = s->p;
    const char *word_end;
    while (s->p < s->end && is_name_byte((unsigned char)*s->p))
        s->p++;
    word_end = s->p;
    while (s->p < s->end && is_blank((unsigned char)*s->p))
        s->p++;
    if (s->p == s->end || *s->p != ':')
        return ST_DONE;
    if (s->p == first)
        return ST_SKIP_LINE;
    /* Trailing blanks are dropped; a name of blanks alone is empty and its field is dropped. */
    s->name_at = first;
    s->name_len = (size_t)(word_end - first);
    s->p++;
    return ST_BEFORE_VALUE;
}

static header_state skip_line(header_scan *s)
{
    s->p = find_line_end_or_nul(s->p, s->end);
    return at_end(s, s->p) ? ST_DONE : ST_LINE_END;
}

static header_state before_value(header_scan *s)
{
    while (s->p < s->end && is_blank((unsigned char)*s->p))
        s->p++;
    return at_end(s, s->p) ? ST_DONE : ST_VALUE;
}

static header_state value(header_scan *s)
{
    const char *eol = find_line_end_or_nul(s->p, s->end);
    if (s->value_in_buffer) {
        if (skim_buf_append(&s->value, s->p, (size_t)(eol - s->p), s->alloc) != 0)
            return fail(s, SKIM_NO_MEMORY);
    } else {
        s->value_at = s->p;
        s->value_len = (size_t)(eol - s->p);
    }
    s->p = eol;
    return at_end(s, s->p) ? ST_DONE : ST_LINE_END;
}

/* CR, LF, CR LF or LF CR end a line. An empty line ends the header, and so does a line end
 * that is the last byte of the text. */
static header_state line_end(header_scan *s)
{
    char c = *s->p;
    if (s->p == s->line_start || at_end(s, s->p + 1))
        return ST_DONE;
    s->p++;
    if (s->p < s->end && *s->p == (c == '\r' ? '\n' : '\r'))
        s->p++;
    s->line_start = s->p;
    return ST_NEXT_LINE;
}

/* Back to an empty pending field, its value taken from the text until a continuation. */
static void clear_field(header_scan *s)
{
    s->name_len = 0;
    s->value_at = s->p;
    s->value_len = 0;
    s->value_in_buffer = 0;
    s->value.len = 0;
    s->value.data[0] = '\0';
}

static int store_field(header_scan *s)
{
    int rc = 0;
    if (s->name_len > 0) {
        const char *name = s->name_at;
        const char *value = s->value_in_buffer ? s->value.data : s->value_at;
        size_t value_len = s->value_in_buffer ? s->value.len : s->value_len;
        if (s->lowercase_names) {
            s->name.len = 0;
            if (skim_buf_append(&s->name, s->name_at, s->name_len, s->alloc) != 0) {
                s->status = SKIM_NO_MEMORY;
                return -1;
            }
            skim_ascii_lower(s->name.data, s->name.len);
            name = s->name.data;
        }
        rc = s->on_field(s->ctx, name, s->name_len, value, value_len);
    }
    clear_field(s);
    return rc;
}

static header_state next_line(header_scan *s)
{
    unsigned char c;
    if (at_end(s, s->p))
        return ST_DONE;
    c = (unsigned char)*s->p;
    if (is_blank(c))
        return ST_CONTINUATION;
    if (store_field(s) != 0)
        return s->status != SKIM_OK ? ST_DONE : fail(s, SKIM_STOPPED);
    return is_line_end(c) ? ST_LINE_END : ST_NAME;
}

/* A continuation's leading blanks become one space. */
static header_state continuation(header_scan *s)
{
    while (s->p < s->end && is_blank((unsigned char)*s->p))
        s->p++;
    if (at_end(s, s->p))
        return ST_DONE;
    /* The value spans lines now: gathered in the buffer from here on. */
    if (!s->value_in_buffer) {
        if (skim_buf_append(&s->value, s->value_at, s->value_len, s->alloc) != 0)
            return fail(s, SKIM_NO_MEMORY);
        s->value_in_buffer = 1;
    }
    if (skim_buf_push(&s->value, ' ', s->alloc) != 0)
        return fail(s, SKIM_NO_MEMORY);
    return ST_VALUE;
}

static header_state step(header_scan *s, header_state st)
{
    switch (st) {
    case ST_START: return start(s);
    case ST_NAME: return name(s);
    case ST_SKIP_LINE: return skip_line(s);
    case ST_BEFORE_VALUE: return before_value(s);
    case ST_VALUE: return value(s);
    case ST_LINE_END: return line_end(s);
    case ST_NEXT_LINE: return next_line(s);
    case ST_CONTINUATION: return continuation(s);
    case ST_DONE: break;
    }
    return ST_DONE;
}

skim_status skim_scan_header(const char *text, size_t len, int lowercase_names,
                             const skim_allocator *alloc, skim_field_fn on_field, void *ctx,
                             size_t *scanned)
{
    header_scan s;
    header_state st = ST_START;
    s.p = text;
    s.end = text + len;
    s.line_start = text;
    s.lowercase_names = lowercase_names;
    s.alloc = alloc;
    s.on_field = on_field;
    s.ctx = ctx;
    s.status = SKIM_OK;
    skim_buf_init(&s.name);
    skim_buf_init(&s.value);
    s.name_at = text;
    clear_field(&s);
    while (st != ST_DONE)
        st = step(&s, st);
    skim_buf_free(&s.name, alloc);
    skim_buf_free(&s.value, alloc);
    if (scanned != NULL)
        *scanned = (size_t)(s.p - text);
    return s.status;
}
