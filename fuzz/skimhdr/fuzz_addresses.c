/* parse_addresses's scanner and its two text functions on arbitrary bytes. The text functions
 * write to buffers of exactly the input's size, so a write past the result is caught. */
#include "fuzz_common.h"

#include <stdint.h>
#include <string.h>

static int is_space_byte(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

typedef struct pairs {
    size_t count;
    size_t stop_after;
} pairs;

/* Every byte out of a text function is an input byte unchanged, in order; bytes of 128 and
 * above (never whitespace) are never dropped by skim_remove_whitespace. */
static void check_subsequence(const char *in, size_t len, const char *out, size_t n,
                              int keeps_high)
{
    size_t i = 0, j;
    for (j = 0; j < n; j++) {
        while (i < len && in[i] != out[j]) {
            FUZZ_CHECK(!keeps_high || (unsigned char)in[i] < 128);
            i++;
        }
        FUZZ_CHECK(i < len);
        i++;
    }
    for (; i < len; i++)
        FUZZ_CHECK(!keeps_high || (unsigned char)in[i] < 128);
}

static void check_text_functions(const char *in, const unsigned char *quoted, size_t len)
{
    char *copy = (char *)malloc(len ? len : 1);
    unsigned char *marks = (unsigned char *)malloc(len ? len : 1);
    char *out = (char *)malloc(len ? len : 1);
    skim_marked text;
    size_t n;
    FUZZ_CHECK(copy != NULL && marks != NULL && out != NULL);
    memcpy(copy, in, len);      /* buffers of exactly len bytes: reads outside are caught */
    memcpy(marks, quoted, len);
    text.bytes = copy;
    text.quoted = marks;
    text.len = len;
    n = skim_trim_whitespace_and_strip_quotes(&text, out);
    FUZZ_CHECK(n <= len);
    check_subsequence(copy, len, out, n, 0);
    n = skim_remove_whitespace(&text, out);
    FUZZ_CHECK(n <= len);
    check_subsequence(copy, len, out, n, 1);
    n = skim_trim_whitespace_and_strip_quotes(&text, copy);     /* in place */
    FUZZ_CHECK(n <= len);
    free(out);
    free(marks);
    free(copy);
}

static int on_pair(void *ctx, const skim_marked *name, const skim_marked *address)
{
    pairs *p = (pairs *)ctx;
    size_t i;
    FUZZ_CHECK(name->len <= SKIM_ADDRESS_MAX && address->len <= SKIM_ADDRESS_MAX);
    FUZZ_CHECK(name->bytes[name->len] == '\0' && address->bytes[address->len] == '\0');
    /* Only whitespace is ever marked. */
    for (i = 0; i < address->len; i++)
        FUZZ_CHECK(!address->quoted[i] || is_space_byte(address->bytes[i]));
    for (i = 0; i < name->len; i++)
        FUZZ_CHECK(!name->quoted[i] || is_space_byte(name->bytes[i]));
    check_text_functions(name->bytes, name->quoted, name->len);
    check_text_functions(address->bytes, address->quoted, address->len);
    p->count++;
    return p->stop_after != 0 && p->count == p->stop_after;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = (const char *)data;
    pairs all = {0, 0};
    pairs once = {0, 1};
    skim_status s = skim_scan_addresses(text, size, on_pair, &all);
    FUZZ_CHECK(s == SKIM_OK);
    s = skim_scan_addresses(text, size, on_pair, &once);
    FUZZ_CHECK(s == (all.count > 0 ? SKIM_STOPPED : SKIM_OK));
    {
        /* The text functions alone, with marks taken from the bytes' low bit. */
        unsigned char *marks = (unsigned char *)malloc(size ? size : 1);
        size_t i;
        FUZZ_CHECK(marks != NULL);
        for (i = 0; i < size; i++)
            marks[i] = (unsigned char)(data[i] & 1);
        check_text_functions(text, marks, size);
        free(marks);
    }
    return 0;
}
