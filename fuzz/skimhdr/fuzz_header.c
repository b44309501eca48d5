/* parse_header's scanner on arbitrary bytes, also with failing allocations and a callback
 * that stops it. */
#include "fuzz_common.h"

#include <stdint.h>
#include <string.h>

/* Checks skim_scan_header by comparing its fields with those of a slower second scanner. on_field
   and reference_scan both write through log_field, so the two logs must match byte for byte. The
   later runs carry no log and compare status, count and the balance of live blocks. The logged run
   has to come first, because its count is what the stopped and failing runs are measured against. */
typedef struct fields {
    size_t count;
    size_t stop_after;   /* 0: never stop */
    size_t text_len;
    char *log;           /* every field as name length, name, value length, value */
    size_t log_len;
    int lowercase;       /* for the reference scan */
} fields;

static void log_bytes(fields *f, const void *data, size_t len)
{
    /* A null log turns logging off while counting goes on. Nothing here checks bounds, so the
       buffer must already have room for the whole run. */
    if (f->log == NULL || len == 0)
        return;
    memcpy(f->log + f->log_len, data, len);
    f->log_len += len;
}

static void log_field(fields *f, const char *name, size_t name_len, const char *value,
                      size_t value_len)
{
    /* The lengths keep field boundaries in the log: without them, name "ab" with value "c" would
       look the same as "a" with "bc". */
    log_bytes(f, &name_len, sizeof name_len);
    log_bytes(f, name, name_len);
    log_bytes(f, &value_len, sizeof value_len);
    log_bytes(f, value, value_len);
}

static int is_blank(unsigned char c)
{
    return c == ' ' || c == '\t';
}

static int on_field(void *ctx, const char *name, size_t name_len, const char *value,
                    size_t value_len)
{
    fields *f = (fields *)ctx;
    size_t i;
    FUZZ_CHECK(name_len > 0 && name_len <= f->text_len);
    FUZZ_CHECK(value_len <= f->text_len);
    FUZZ_CHECK(!is_blank((unsigned char)name[name_len - 1]));
    for (i = 0; i < name_len; i++) {
        unsigned char c = (unsigned char)name[i];
        FUZZ_CHECK((c >= 33 && c <= 126 && c != ':') || is_blank(c));
    }
    for (i = 0; i < value_len; i++)
        FUZZ_CHECK(value[i] != '\r' && value[i] != '\n');
    /* Not NUL-terminated: a name, and a value of one line, are parts of the text. Both ranges
     * are read whole above, so one outside the text or the buffers is caught. */
    log_field(f, name, name_len, value, value_len);
    f->count++;
    return f->stop_after != 0 && f->count == f->stop_after;
}

/* The state machine one byte at a time, as its table reads; the scanner takes runs in one go
 * and must report the same fields. Names and values are collected into text-sized buffers. */
static void reference_scan(const unsigned char *t, size_t n, fields *out)
{
    /* A change of state that leaves i alone makes the new state look at the same byte again. count
       is the number of bytes taken on the current line, line break excluded. */
    enum { START, NAME, SKIP, BEFORE, VALUE, LINE_END, NEXT, CONT } st = START;
    char *name = (char *)malloc(n + 1);
    char *value = (char *)malloc(n + 1);    /* a fold's space stands for a blank of the text */
    size_t nl = 0, vl = 0, i = 0, count = 0;
    FUZZ_CHECK(name != NULL && value != NULL);
    while (i < n) {
        unsigned char c = t[i];
        switch (st) {
        case START:
            st = (c == '\r' || c == '\n') ? LINE_END : NAME;
            continue;
        case NAME:
            if (c >= 33 && c <= 126 && c != ':') {
                if (nl > 0 && is_blank((unsigned char)name[nl - 1]))
                    goto done;
                name[nl++] = (char)c;
                i++, count++;
            } else if (is_blank(c)) {
                name[nl++] = (char)c;
                i++, count++;
            } else if (c == ':' && nl == 0) {
                /* A line that starts with a colon has no name. It is skipped, but its bytes still
                   count, so it is not taken for the empty line that ends the header. */
                st = SKIP;
            } else if (c == ':') {
                while (nl > 0 && is_blank((unsigned char)name[nl - 1]))
                    nl--;
                i++, count++;
                st = BEFORE;
            } else {
                goto done;
            }
            continue;
        case SKIP:
            if (c == '\r' || c == '\n')
                st = LINE_END;
            else
                i++, count++;
            continue;
        case BEFORE:
            if (is_blank(c))
                i++, count++;
            else
                st = VALUE;
            continue;
        case VALUE:
            if (c == '\r' || c == '\n') {
                st = LINE_END;
            } else {
                value[vl++] = (char)c;
                i++, count++;
            }
            continue;
        case LINE_END:
            /* An empty line ends the scan, and so does a line break that is the last byte. "A:
               b\n" therefore logs nothing, while "A: b\n\n" logs A with "b": a field is reported
               in NEXT, once a further byte shows that no fold follows. */
            if (count < 1 || i + 1 == n)
                goto done;
            i++;
            /* "\r\n" and "\n\r" are one line break, "\n\n" is two. */
            if (i < n && t[i] == (c == '\r' ? '\n' : '\r'))
                i++;
            count = 0;
            st = NEXT;
            continue;
        case NEXT:
            if (is_blank(c)) {
                st = CONT;
                continue;
            }
            if (nl > 0) {
                size_t k;
                for (k = 0; k < nl; k++)
                    if (out->lowercase && name[k] >= 'A' && name[k] <= 'Z')
                        name[k] = (char)(name[k] + 32);
                log_field(out, name, nl, value, vl);
            }
            nl = vl = 0;
            st = (c == '\r' || c == '\n') ? LINE_END : NAME;
            continue;
        case CONT:
            if (is_blank(c)) {
                i++, count++;
            } else {
                /* The blanks that open a folded line shrink to one space, so "b\n  c" gives "b c".
                   A line of blanks alone also adds one space and does not end the header. */
                value[vl++] = ' ';
                st = VALUE;
            }
            continue;
        }
    }
done:
    free(name);
    free(value);
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = (const char *)data;
    fuzz_alloc_state st;
    skim_allocator a;
    fields all = {0, 0, size, NULL, 0, 0};
    fields once = {0, 1, size, NULL, 0, 0};
    fields ref = {0, 0, size, NULL, 0, 0};
    size_t room = 4 * size + (size + 1) * 2 * sizeof(size_t);
    unsigned fail_at;
    skim_status s;
    size_t scanned = 0;
    size_t text_len;
    const char *nul;

    all.log = (char *)malloc(room);
    ref.log = (char *)malloc(room);
    FUZZ_CHECK(all.log != NULL && ref.log != NULL);
    s = skim_scan_header(text, size, size % 2, &skim_libc_allocator, on_field, &all, &scanned);
    FUZZ_CHECK(s == SKIM_OK);
    /* A NUL ends the text: the fields are those of the bytes before it, and the scan never
     * reads past it. */
    nul = (const char *)memchr(text, '\0', size);
    text_len = nul != NULL ? (size_t)(nul - text) : size;
    FUZZ_CHECK(scanned <= text_len);
    ref.lowercase = size % 2;
    reference_scan(data, text_len, &ref);
    FUZZ_CHECK(ref.log_len == all.log_len && memcmp(ref.log, all.log, all.log_len) == 0);
    free(all.log);
    free(ref.log);
    all.log = NULL;

    a = fuzz_allocator(&st, 0);
    s = skim_scan_header(text, size, 0, &a, on_field, &once, NULL);
    FUZZ_CHECK(s == (all.count > 0 ? SKIM_STOPPED : SKIM_OK));
    FUZZ_CHECK(st.live == 0);

    for (fail_at = 1; fail_at <= 3; fail_at++) {
        fields some = {0, 0, size, NULL, 0, 0};
        a = fuzz_allocator(&st, fail_at);
        s = skim_scan_header(text, size, 1, &a, on_field, &some, NULL);
        FUZZ_CHECK(s == SKIM_OK || s == SKIM_NO_MEMORY);
        FUZZ_CHECK(s == SKIM_NO_MEMORY || some.count == all.count);
        FUZZ_CHECK(st.live == 0);
    }
    return 0;
}
