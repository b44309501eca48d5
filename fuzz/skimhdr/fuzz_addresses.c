/* parse_addresses's scanner and its two text functions on arbitrary bytes. The text functions
 * write to buffers of exactly the input's size, so a write past the result is caught. */
#include "fuzz_common.h"

#include <stdint.h>
#include <string.h>

typedef struct pairs {
    size_t count;
    size_t stop_after;
} pairs;

static void check_text_functions(const char *in, size_t len)
{
    char *copy = (char *)malloc(len ? len : 1);
    char *out = (char *)malloc(len ? len : 1);
    size_t n, i;
    FUZZ_CHECK(copy != NULL && out != NULL);
    memcpy(copy, in, len);      /* a buffer of exactly len bytes: reads outside are caught */
    n = skim_trim_whitespace_and_strip_quotes(copy, len, out);
    FUZZ_CHECK(n <= len);
    for (i = 0; i < n; i++)
        FUZZ_CHECK((unsigned char)out[i] < 128);
    n = skim_remove_whitespace(copy, len, out);
    FUZZ_CHECK(n <= len);
    for (i = 0; i < n; i++)
        FUZZ_CHECK((unsigned char)out[i] < 128);
    n = skim_trim_whitespace_and_strip_quotes(copy, len, copy);     /* in place */
    FUZZ_CHECK(n <= len);
    free(out);
    free(copy);
}

static int on_pair(void *ctx, const char *name, size_t name_len, const char *address,
                   size_t address_len)
{
    pairs *p = (pairs *)ctx;
    FUZZ_CHECK(name_len <= SKIM_ADDRESS_MAX && address_len <= SKIM_ADDRESS_MAX);
    FUZZ_CHECK(name[name_len] == '\0' && address[address_len] == '\0');
    check_text_functions(name, name_len);
    check_text_functions(address, address_len);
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
    check_text_functions(text, size);
    return 0;
}
