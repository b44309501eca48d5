/* The three header scanners as plain C over a byte range, apart from any interpreter.
 *
 * Each scanner makes one pass over [text, text + len) and reports what it finds through a
 * callback. The range is the whole text, and the scanners treat the end of the range as the end
 * of the text. The module refuses texts with a NUL byte: it passes none to the address
 * scanner, and drops the result of the header and word scanners for one (see
 * skim_scan_header and skim_scan_words).
 * Malformed text is never an error; a scanner that meets something it can't parse stops.
 * The only failures are an allocation that fails and a callback that asks to stop.
 *
 * Every function is reentrant: all state lives in the call. */
#ifndef SKIMSCAN_H
#define SKIMSCAN_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum skim_status {
    SKIM_OK = 0,
    SKIM_NO_MEMORY,      /* a buffer could not grow; everything the scanner held is freed */
    SKIM_STOPPED         /* a callback returned non-zero */
} skim_status;

/* Where the scanners get their working buffers: realloc semantics (NULL old pointer allocates,
 * NULL result means failure and leaves the old block alone), and a matching release. */
typedef struct skim_allocator {
    void *(*resize)(void *ctx, void *old, size_t size);
    void (*release)(void *ctx, void *block);
    void *ctx;
} skim_allocator;

/* The C library's realloc and free. */
extern const skim_allocator skim_libc_allocator;

/* An address holds at most this many bytes; longer ones are cut. */
#define SKIM_ADDRESS_MAX 8191

/* Callbacks return 0 to go on, anything else to stop the scan with SKIM_STOPPED. The byte
 * ranges they get are valid only during the call. A field's name and value are not
 * NUL-terminated: a name (unless lowercased), and a value of one line, are parts of the text. */
typedef int (*skim_field_fn)(void *ctx, const char *name, size_t name_len,
                             const char *value, size_t value_len);
/* Text collected by the address scanner: bytes, NUL-terminated, and beside each byte a mark that
 * is non-zero where the byte is whitespace that stood inside double quotes. Such whitespace is
 * kept whole by the text functions; the bytes themselves are exactly the input's. */
typedef struct skim_marked {
    const char *bytes;
    const unsigned char *quoted;
    size_t len;
} skim_marked;

typedef int (*skim_pair_fn)(void *ctx, const skim_marked *name, const skim_marked *address);
/* charset is NULL for plain text and for an encoded word with an empty charset; otherwise it
 * is NUL-terminated, and 16 bytes from its start may be read whatever its length (they lie in
 * the scanner's buffer). */
typedef int (*skim_piece_fn)(void *ctx, const char *text, size_t text_len,
                             const char *charset, size_t charset_len);

/* Splits a header section into fields; names are ASCII-lowercased when lowercase_names is
 * non-zero. Unlike the others, this scanner also takes a NUL byte for the end of the text
 * (most of a long text may lie after the empty line it stops at): its fields are those of the
 * bytes before the first NUL. *scanned, when not NULL, gets how many bytes the scan read; none
 * of them is a NUL. */
skim_status skim_scan_header(const char *text, size_t len, int lowercase_names,
                             const skim_allocator *alloc, skim_field_fn on_field, void *ctx,
                             size_t *scanned);

/* Splits the first header line of text (with its folded continuations) into raw
 * (display name, address) pairs. The callback gets the buffers as collected: pass them
 * through skim_trim_whitespace_and_strip_quotes and skim_remove_whitespace for the values
 * returned to users. Uses no heap. */
skim_status skim_scan_addresses(const char *text, size_t len, skim_pair_fn on_pair, void *ctx);

/* Splits a header value into plain text and decoded encoded words; charsets are
 * ASCII-lowercased. A NUL byte is a byte like any other here; *has_nul, when not NULL, gets
 * whether the text holds one (the scan reads every byte once it has ended with SKIM_OK). */
skim_status skim_scan_words(const char *text, size_t len, const skim_allocator *alloc,
                            skim_piece_fn on_piece, void *ctx, int *has_nul);

/* The text functions behind the display names and addresses. Each writes at most in->len bytes
 * to out and returns how many it wrote; every byte written is an input byte unchanged, so 8-bit
 * names and addresses (raw UTF-8 or Latin-1) come back as they were. Whitespace marked quoted
 * is never trimmed or removed. The trim may work in place (out == in->bytes); out of
 * skim_remove_whitespace must not overlap the input, whose neighbours it looks at. */
size_t skim_trim_whitespace_and_strip_quotes(const skim_marked *in, char *out);
size_t skim_remove_whitespace(const skim_marked *in, char *out);
/* The same two without the copy where the result is a part of the input: the trim's result is
 * the *first and following bytes of in (their count returned), and an input whose
 * skim_whitespace_free_prefix is all of it comes out of skim_remove_whitespace unchanged. */
size_t skim_trimmed_range(const skim_marked *in, size_t *first);
size_t skim_whitespace_free_prefix(const skim_marked *in);

/* The decoders of encoded text. Each writes at most len bytes to out (not the same buffer as
 * in) and returns how many it wrote. */
size_t skim_q_decode(const char *in, size_t len, char *out);
size_t skim_b_decode(const char *in, size_t len, char *out);

#ifdef __cplusplus
}
#endif

#endif
