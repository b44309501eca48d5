/* The skimhdr scanners alone, without an interpreter, over the generated corpus.
 *
 *   skimhdr_bench_scanners CORPUS_DIR [REPEATS]
 *
 * Baseline, measured in the same run over the same records: one memchr pass that counts the
 * line feeds, the least a scanner could do with each byte. Items are fields, address pairs
 * and pieces. */
#define _POSIX_C_SOURCE 199309L
#include "skimscan.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* One input file held in memory as records that each end in a NUL byte. load allocates both
   buffers and main frees them. Bytes after the last NUL belong to no record. */
typedef struct corpus {
    char *data;
    size_t len;
    size_t records;
    size_t *starts;     /* records + 1 offsets: record i is [starts[i], starts[i + 1] - 1) */
} corpus;

static int load(const char *dir, const char *name, corpus *c)
{
    char path[4096];
    FILE *f;
    long size;
    size_t i;
    snprintf(path, sizeof path, "%s/%s", dir, name);
    f = fopen(path, "rb");
    /* The order matters: size is set only once the seek to the end has worked, and the second seek
       puts the position back at 0 so that fread gets the whole file. */
    if (f == NULL || fseek(f, 0, SEEK_END) != 0 || (size = ftell(f)) < 0 ||
        fseek(f, 0, SEEK_SET) != 0) {
        fprintf(stderr, "cannot read %s\n", path);
        if (f != NULL)
            fclose(f);
        return -1;
    }
    c->len = (size_t)size;
    /* The extra byte keeps an empty file from asking malloc for 0 bytes, which may return NULL and
       would then look like a failure. */
    c->data = malloc(c->len + 1);
    if (c->data == NULL || fread(c->data, 1, c->len, f) != c->len) {
        fprintf(stderr, "cannot read %s\n", path);
        fclose(f);
        return -1;
    }
    fclose(f);
    /* Split before timing, so the runs measure the scanners and not the record search. */
    c->records = 0;
    /* This first pass only counts NULs, to size starts. The bytes "ab\0c\0" give 2 records and
       starts {0, 3, 5}; the last entry is the end that run needs to work out the final record's
       length. */
    for (i = 0; i < c->len; i++)
        c->records += c->data[i] == '\0';
    c->starts = malloc((c->records + 1) * sizeof *c->starts);
    if (c->starts == NULL)
        return -1;
    c->starts[0] = 0;
    c->records = 0;
    for (i = 0; i < c->len; i++)
        if (c->data[i] == '\0')
            c->starts[++c->records] = i + 1;
    return 0;
}

/* Seconds on a clock that setting the system time doesn't move, so only the difference between two
   calls means anything. */
static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* Shared tally: the callbacks and the memchr loop add to it and measure resets it. The scanners
   get NULL as context, so the callbacks have nowhere else to count. */
static size_t items;

static int count_field(void *ctx, const char *n, size_t nl, const char *v, size_t vl)
{
    (void)ctx, (void)n, (void)nl, (void)v, (void)vl;
    items++;
    return 0;
}

static int count_pair(void *ctx, const skim_marked *n, const skim_marked *a)
{
    /* The glue passes every pair through the two text functions; so does the benchmark. */
    char out[SKIM_ADDRESS_MAX + 1];
    (void)ctx;
    /* Counts the pair by comparing the returned length with the input's, which also puts the
       result to use. The next call may overwrite out, since its text is never read. */
    items += skim_trim_whitespace_and_strip_quotes(n, out) <= n->len;
    skim_remove_whitespace(a, out);
    return 0;
}

static int count_piece(void *ctx, const char *t, size_t tl, const char *c, size_t cl)
{
    (void)ctx, (void)t, (void)tl, (void)c, (void)cl;
    items++;
    return 0;
}

typedef enum { SCAN_HEADER, SCAN_ADDRESSES, SCAN_WORDS, SCAN_MEMCHR } scan_kind;

/* Runs one scanner over every record; returns the records' bytes and counts items. */
static size_t run(const corpus *c, scan_kind kind)
{
    size_t bytes = 0;
    size_t r;
    for (r = 0; r < c->records; r++) {
        const char *p = c->data + c->starts[r];
        size_t len = c->starts[r + 1] - 1 - c->starts[r];
        skim_status st = SKIM_OK;
        switch (kind) {
        case SCAN_HEADER:
            st = skim_scan_header(p, len, 0, &skim_libc_allocator, count_field, NULL, NULL);
            break;
        case SCAN_ADDRESSES:
            st = skim_scan_addresses(p, len, count_pair, NULL);
            break;
        case SCAN_WORDS:
            st = skim_scan_words(p, len, &skim_libc_allocator, count_piece, NULL, NULL);
            break;
        case SCAN_MEMCHR: {
            const char *q = p;
            const char *e = p + len;
            while ((q = memchr(q, '\n', (size_t)(e - q))) != NULL) {
                items++;
                q++;
            }
            break;
        }
        }
        if (st != SKIM_OK) {
            fprintf(stderr, "scan failed\n");
            exit(1);
        }
        bytes += len;
    }
    return bytes;
}

/* Keeps the fastest round and returns its MB/s, which main passes back in as the baseline for the
   scanner on the same corpus. A baseline of 0 marks the memchr run itself, which prints no item
   rate or ratio. */
static double measure(const corpus *c, scan_kind kind, int repeats, const char *label,
                      double baseline_mbs)
{
    double best = 1e30;
    size_t bytes = 0, counted = 0;
    int r;
    for (r = 0; r < repeats; r++) {
        double t0 = now();
        /* Reset in every round, so that counted holds one pass's items and can be divided by one
           pass's time. */
        items = 0;
        bytes = run(c, kind);
        t0 = now() - t0;
        if (t0 < best)
            best = t0;
        counted = items;
    }
    {
        /* 50,000,000 bytes in 0.05 s give 1000 MB/s. The NUL separators are not in bytes. */
        double mbs = (double)bytes / best / 1e6;
        printf("  %-26s %9.1f MB/s", label, mbs);
        if (baseline_mbs > 0)
            printf(" %12.0f items/s   %.2fx memchr", (double)counted / best, mbs / baseline_mbs);
        printf("\n");
        return mbs;
    }
}

int main(int argc, char **argv)
{
    corpus headers, addresses, words;
    int repeats = argc > 2 ? atoi(argv[2]) : 5;
    double base, mbs;
    if (argc < 2) {
        fprintf(stderr, "usage: %s CORPUS_DIR [REPEATS]\n", argv[0]);
        return 2;
    }
    if (load(argv[1], "headers.bin", &headers) != 0 ||
        load(argv[1], "addresses.bin", &addresses) != 0 ||
        load(argv[1], "words.bin", &words) != 0)
        return 1;
    printf("C scanners alone (best of %d; MB = 10^6 bytes)\n", repeats);

    printf(" headers.bin: %.1f MB, %zu header sections\n", headers.len / 1e6, headers.records);
    /* Measured anew for each corpus, because memchr's speed depends on how often line feeds occur
       in the data. */
    base = measure(&headers, SCAN_MEMCHR, repeats, "memchr baseline", 0);
    mbs = measure(&headers, SCAN_HEADER, repeats, "skim_scan_header", base);
    printf("  -> %.2fx the 1000 MB/s target\n", mbs / 1000.0);

    printf(" addresses.bin: %.1f MB, %zu lines\n", addresses.len / 1e6, addresses.records);
    base = measure(&addresses, SCAN_MEMCHR, repeats, "memchr baseline", 0);
    measure(&addresses, SCAN_ADDRESSES, repeats, "skim_scan_addresses", base);

    printf(" words.bin: %.1f MB, %zu values\n", words.len / 1e6, words.records);
    base = measure(&words, SCAN_MEMCHR, repeats, "memchr baseline", 0);
    mbs = measure(&words, SCAN_WORDS, repeats, "skim_scan_words", base);
    printf("  -> %.2fx the 500 MB/s target\n", mbs / 500.0);

    free(headers.data);
    free(headers.starts);
    free(addresses.data);
    free(addresses.starts);
    free(words.data);
    free(words.starts);
    return 0;
}
