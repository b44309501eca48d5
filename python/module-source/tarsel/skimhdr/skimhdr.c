/* The skimhdr module: the interpreter glue around the scanners of skimscan.h. The scanners
 * report fields, pairs and pieces through callbacks; only this file creates Python objects,
 * and only for results. */
#include "skimhdr_compat.h"

#include "skimscan.h"

#include <stdint.h>
#include <string.h>

/* Created once per process and shared by every module object made from this library. */
static PyObject *SkimhdrError = NULL;

static void *py_resize(void *ctx, void *old, size_t size)
{
    (void)ctx;
    return PyMem_Realloc(old, size);
}

static void py_release(void *ctx, void *block)
{
    (void)ctx;
    PyMem_Free(block);
}

/* The scanners' buffers come from the interpreter's allocator, so its memory tools see them. */
static const skim_allocator py_allocator = {py_resize, py_release, NULL};

/* The scan's result, or NULL with the Python exception set: MemoryError for a failed
 * allocation, whatever a stopped callback has set. */
static PyObject *scan_result(skim_status status, PyObject *result)
{
    if (status == SKIM_OK)
        return result;
    Py_DECREF(result);
    if (status == SKIM_NO_MEMORY)
        PyErr_NoMemory();
    return NULL;
}

/* ---- arguments and results ---- */

/* The text argument as the parser's format takes it, with its length read from the object once
 * (no strlen): the usual call, one bytes object, is taken without the argument parser, which
 * still makes every other call (wrong type, a NUL, unicode on 2.7) and so raises its own
 * errors. With find_nul 0 the caller looks for a NUL itself. 0, 1 for the parser to take it,
 * or -1 with the exception set. */
static int text_of(PyObject *arg, const char **text, Py_ssize_t *len, int find_nul)
{
    char *bytes;
    /* The exact type first: under the limited API the subclass check is a call. */
    if (Py_TYPE(arg) != &SkimText_Type && !SkimText_Check(arg))
        return 1;
    if (SkimText_AsStringAndSize(arg, &bytes, len) != 0)
        return -1;
    if (find_nul && memchr(bytes, '\0', (size_t)*len) != NULL)
        return 1;
    *text = bytes;
    return 0;
}

/* The text of an argument text_of doesn't take, from the parser in a tuple of its own: the
 * parser raises its own error for it. 0, or -1 with the exception set. */
static int parsed_text(PyObject *arg, const char **text, Py_ssize_t *len)
{
    PyObject *args = PyTuple_Pack(1, arg);
    int ok;
    if (args == NULL)
        return -1;
    ok = PyArg_ParseTuple(args, SKIM_TEXT_ARG, text);
    Py_DECREF(args);
    if (!ok)
        return -1;
    /* Only 2.7's unicode gets here: the parser made the text, and keeps it with the object. */
    *len = (Py_ssize_t)strlen(*text);
    return 0;
}

/* The one argument of a function called with it alone (METH_O: no argument tuple is made for
 * the call). */
static int text_argument(PyObject *arg, const char **text, Py_ssize_t *len)
{
    int rc = text_of(arg, text, len, 1);
    if (rc <= 0)
        return rc;
    return parsed_text(arg, text, len);
}

/* Short texts that recur in every message (field names, charsets), kept as objects: a name seen
 * before costs no allocation, and its hash, cached in the object, none either when the dict
 * looks it up. Bounded: one object per slot, a newer text takes over its slot, longer texts are
 * not kept. Only touched with the interpreter's lock held. */
#define TEXT_CACHE_SLOTS 512
#define TEXT_CACHE_LONGEST 48

/* A text's key: its length and two words of it, the first and the last 8 bytes (4, or 3 single
 * ones, for shorter texts), which cover a text of up to 16 bytes whole; a longer one is
 * compared in the middle too. */
typedef struct text_key {
    uint64_t first;
    uint64_t last;
    size_t len;
} text_key;

typedef struct cached_text {
    text_key key;           /* kept in the slot: a lookup reads no object to compare */
    PyObject *object;
    const char *bytes;      /* the object's own bytes, for the middle of a long text */
} cached_text;

static cached_text text_cache[TEXT_CACHE_SLOTS];

/* Charsets apart, in a small cache of their own: a decoded word's lookup is the cheaper, and
 * leaves the names' cache alone. Up to 16 bytes, which the two key words cover whole. */
#define CHARSET_CACHE_SLOTS 64
#define CHARSET_CACHE_LONGEST 16

static cached_text charset_cache[CHARSET_CACHE_SLOTS];

/* How many times a slot took a new object: a call that sees it move only by its own misses
 * knows every object that came into the cache meanwhile (parse_header relies on it). */
static size_t text_cache_changes;

static uint64_t load64(const char *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

static uint32_t load32(const char *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

static text_key key_of(const char *p, size_t len)
{
    text_key k;
    k.len = len;
    if (len >= 8) {
        k.first = load64(p);
        k.last = load64(p + len - 8);
    } else if (len >= 4) {
        k.first = load32(p);
        k.last = load32(p + len - 4);
    } else {
        k.first = (unsigned char)p[0] | (unsigned)(unsigned char)p[len / 2] << 8 |
                  (unsigned)(unsigned char)p[len - 1] << 16;
        k.last = 0;
    }
    return k;
}

/* The middle 8 bytes of longer texts count too: names that differ only elsewhere share a
 * slot, and take turns in it. */
static size_t slot_of(const text_key *k, const char *p)
{
    uint64_t b = k->last;
    if (k->len > 16)
        b ^= load64(p + k->len / 2 - 4) * 0x9E3779B97F4A7C15u;
    return (size_t)(((k->first ^ (b * 0xC2B2AE3D27D4EB4Fu) ^ k->len) * 0x9E3779B97F4A7C15u) >> 40) %
           TEXT_CACHE_SLOTS;
}

/* The slot keeps its own reference to text; the one it held goes last, as its finalizer may
 * run code that reaches the cache. */
static void fill_slot(cached_text *slot, PyObject *text, text_key key)
{
    PyObject *old = slot->object;
    Py_INCREF(text);
    slot->object = text;
    slot->bytes = SkimText_AsString(text);
    slot->key = key;
    Py_XDECREF(old);
}

/* A new reference to a text object with these bytes, from the cache when it has them. *made
 * tells whether the object is a new one (not from the cache). */
static PyObject *recurring_text(const char *p, size_t len, int *made)
{
    cached_text *slot;
    text_key key;
    PyObject *text;
    *made = 1;
    if (len == 0 || len > TEXT_CACHE_LONGEST)
        return SkimText_FromStringAndSize(p, (Py_ssize_t)len);
    key = key_of(p, len);
    slot = &text_cache[slot_of(&key, p)];
    if (slot->object != NULL && slot->key.len == len && slot->key.first == key.first &&
        slot->key.last == key.last &&
        (len <= 16 || memcmp(slot->bytes + 8, p + 8, len - 16) == 0)) {
        Py_INCREF(slot->object);
        *made = 0;
        return slot->object;
    }
    text = SkimText_FromStringAndSize(p, (Py_ssize_t)len);
    if (text == NULL)
        return NULL;
    text_cache_changes++;
    fill_slot(slot, text, key);
    return text;
}

/* The key of a charset of 1 to 16 bytes, from two 8-byte loads, the bytes past it masked off:
 * no branch on its length, which changes from word to word. The scanner leaves 16 bytes to
 * read after a charset's start. */
static text_key charset_key(const char *p, size_t len)
{
    text_key k;
    unsigned in_first = len < 8 ? (unsigned)len : 8u;
    unsigned in_last = len > 8 ? (unsigned)len - 8 : 0u;
    k.len = len;
    k.first = load64(p) & (~(uint64_t)0 >> (8 * (8 - in_first)));
    k.last = load64(p + 8) & ((~(uint64_t)0 >> (8 * (8 - in_last) & 63)) & -(uint64_t)(in_last != 0));
    return k;
}

/* A new reference to a charset as a text object, from the charsets' cache when it has it. */
static PyObject *charset_text(const char *p, size_t len)
{
    cached_text *slot;
    text_key key;
    PyObject *text;
    int made;
    if (len > CHARSET_CACHE_LONGEST)
        return recurring_text(p, len, &made);
    key = charset_key(p, len);
    slot = &charset_cache[(size_t)((key.first ^ key.last * 31 ^ len) * 0x9E3779B97F4A7C15u >> 58)];
    if (slot->object != NULL && slot->key.len == len && slot->key.first == key.first &&
        slot->key.last == key.last) {
        Py_INCREF(slot->object);
        return slot->object;
    }
    text = SkimText_FromStringAndSize(p, (Py_ssize_t)len);
    if (text == NULL)
        return NULL;
    fill_slot(slot, text, key);
    return text;
}

/* The pairs a scan reports, gathered for the result list: the first ones wait in the struct,
 * so the list is made once at its final size in the usual call (a few pairs) instead of growing
 * while it is filled; more than fit go into a list made early and appended to. */
#define GATHERED_INLINE 16

typedef struct gathered {
    PyObject *items[GATHERED_INLINE];
    Py_ssize_t count;
    PyObject *list;     /* NULL until the struct is full */
} gathered;

static void gathered_init(gathered *g)
{
    g->count = 0;
    g->list = NULL;
}

/* Takes the reference to item. */
static int gathered_add(gathered *g, PyObject *item)
{
    Py_ssize_t i;
    int rc;
    if (g->list == NULL && g->count < GATHERED_INLINE) {
        g->items[g->count++] = item;
        return 0;
    }
    if (g->list == NULL) {
        g->list = PyList_New(g->count);
        if (g->list == NULL) {
            Py_DECREF(item);
            return -1;
        }
        for (i = 0; i < g->count; i++)
            SKIM_LIST_SET(g->list, i, g->items[i]);
        g->count = 0;
    }
    rc = PyList_Append(g->list, item);
    Py_DECREF(item);
    return rc;
}

static void gathered_clear(gathered *g)
{
    Py_ssize_t i;
    for (i = 0; i < g->count; i++)
        Py_DECREF(g->items[i]);
    g->count = 0;
    Py_CLEAR(g->list);
}

/* The result list of a scan that ended with status, or NULL with the exception set. */
static PyObject *gathered_result(gathered *g, skim_status status)
{
    PyObject *list;
    Py_ssize_t i;
    if (status != SKIM_OK) {
        gathered_clear(g);
        if (status == SKIM_NO_MEMORY)
            PyErr_NoMemory();
        return NULL;
    }
    if (g->list != NULL)
        return g->list;
    list = PyList_New(g->count);
    if (list == NULL) {
        gathered_clear(g);
        return NULL;
    }
    for (i = 0; i < g->count; i++)
        SKIM_LIST_SET(list, i, g->items[i]);
    return list;
}

/* Adds the tuple (first, second), taking both references; either may be NULL after a failed
 * creation, which is then the result. */
static int add_owned_pair(gathered *g, PyObject *first, PyObject *second)
{
    PyObject *pair = NULL;
    if (first != NULL && second != NULL) {
#if defined(Py_LIMITED_API)
        /* One call: cheaper than PyTuple_New and two PyTuple_SetItem, the functions the limited
         * API has in place of the macros. */
        pair = PyTuple_Pack(2, first, second);
#else
        pair = PyTuple_New(2);
        if (pair != NULL) {
            PyTuple_SET_ITEM(pair, 0, first);
            PyTuple_SET_ITEM(pair, 1, second);
            return gathered_add(g, pair);
        }
#endif
    }
    Py_XDECREF(first);
    Py_XDECREF(second);
    return pair != NULL ? gathered_add(g, pair) : -1;
}

/* ---- parse_header ---- */

/* The dict parse_header fills, and the lists it holds by key object, so a name seen before in
 * the call is added to without a dict lookup, and a name from the cache that is not among them
 * is known to be new (see add_field). Pointers only: the dict holds keys and lists. */
#define KNOWN_SLOTS 32
#define KNOWN_MOST 24

typedef struct field_lists {
    PyObject *fields;
    size_t cache_changes;   /* text_cache_changes after the call's last lookup */
    int sure;               /* the known lists are all the dict has, the cache only ours */
    size_t count;
    uint32_t used;          /* a bit per slot of known that holds a key */
    struct {
        PyObject *key;
        PyObject *list;
    } known[KNOWN_SLOTS];
} field_lists;

static void field_lists_init(field_lists *f, PyObject *fields)
{
    f->fields = fields;
    f->cache_changes = text_cache_changes;
    f->sure = 1;
    f->count = 0;
    f->used = 0;
}

/* The key's slot, or the free one where it would go. */
static size_t known_slot(const field_lists *f, PyObject *key)
{
    size_t i = (size_t)(((uintptr_t)key >> 4) * 0x9E3779B97F4A7C15u >> 59);
    while ((f->used >> i & 1) && f->known[i].key != key)
        i = (i + 1) % KNOWN_SLOTS;
    return i;
}

/* Once full, nothing more is kept, and a name not kept is looked up in the dict again. */
static void keep_list(field_lists *f, PyObject *key, PyObject *list)
{
    size_t i;
    if (f->count >= KNOWN_MOST) {
        f->sure = 0;
        return;
    }
    i = known_slot(f, key);
    f->known[i].key = key;
    f->known[i].list = list;
    f->used |= (uint32_t)1 << i;
    f->count++;
}

/* The dict's list for the key in *list: known to the call, or looked up. A key that the cache
 * already held, while the cache changed by the call's own misses alone, is in the dict only
 * under that object: another object of the same bytes would have been the cache's when the
 * dict got it, and would have been replaced since by a miss of this call, whose lookup found
 * it and stopped the call from being sure. Only the dict's own keys are kept: they live as
 * long as the call, so no other object can come to have the address of one. 1 with the
 * list, 0 for a new key, -1 with the exception set. */
static int field_list(field_lists *f, PyObject *key, int key_made, size_t changes_before,
                      PyObject **list)
{
    size_t i = known_slot(f, key);
    if (changes_before != f->cache_changes)
        f->sure = 0;        /* something else used the cache meanwhile */
    f->cache_changes = text_cache_changes;
    if (f->used >> i & 1) {
        *list = f->known[i].list;
        return 1;
    }
    if (f->sure && !key_made)
        return 0;
    *list = SkimDict_GetItem(f->fields, key);
    if (*list == NULL)
        return PyErr_Occurred() ? -1 : 0;
    f->sure = 0;    /* the dict has these bytes under another object */
    return 1;
}

/* A new field name gets its list made with the value in it. */
static int add_field(void *ctx, const char *name, size_t name_len, const char *value,
                     size_t value_len)
{
    field_lists *f = (field_lists *)ctx;
    size_t changes_before = text_cache_changes;
    PyObject *key;
    PyObject *values;
    PyObject *item;
    int key_made;
    int found;
    int rc = -1;

    key = recurring_text(name, name_len, &key_made);
    if (key == NULL)
        return -1;
    item = SkimText_FromStringAndSize(value, (Py_ssize_t)value_len);
    if (item == NULL)
        goto done;
    found = field_list(f, key, key_made, changes_before, &values);
    if (found > 0) {
        rc = PyList_Append(values, item);
        Py_DECREF(item);
    } else if (found == 0 && (values = PyList_New(1)) != NULL) {
        SKIM_LIST_SET(values, 0, item);     /* steals it */
        rc = PyDict_SetItem(f->fields, key, values);
        if (rc == 0)
            keep_list(f, key, values);
        Py_DECREF(values);
    } else {
        Py_DECREF(item);
    }
done:
    Py_DECREF(key);
    return rc;
}

/* The arguments of parse_header, the usual call (one or two positional) taken without the
 * argument parser. *fast is set when the text still needs its NUL check after the scan. */
static int header_arguments(PyObject *args, PyObject *kwds, const char **header, Py_ssize_t *len,
                            PyObject **lowercase_keys, int *fast)
{
    static char *keywords[] = {"header", "lowercase_keys", NULL};
    Py_ssize_t count = SKIM_TUPLE_SIZE(args);
    *fast = 0;
    if (kwds == NULL && (count == 1 || count == 2)) {
        int rc = text_of(SKIM_TUPLE_ITEM(args, 0), header, len, 0);
        if (rc < 0)
            return -1;
        if (rc == 0) {
            if (count == 2)
                *lowercase_keys = SKIM_TUPLE_ITEM(args, 1);
            *fast = 1;
            return 0;
        }
    }
    if (!PyArg_ParseTupleAndKeywords(args, kwds, SKIM_TEXT_ARG "|O", keywords, header,
                                     lowercase_keys))
        return -1;
    *len = (Py_ssize_t)strlen(*header);
    return 0;
}

static PyObject *parse_header(PyObject *self, PyObject *args, PyObject *kwds)
{
    const char *header = NULL;
    Py_ssize_t len = 0;
    PyObject *lowercase_keys = Py_False;
    PyObject *fields;
    field_lists lists;
    size_t scanned = 0;
    skim_status status;
    int fast;
    (void)self;
    if (header_arguments(args, kwds, &header, &len, &lowercase_keys, &fast) != 0)
        return NULL;
    fields = PyDict_New();
    if (fields == NULL)
        return NULL;
    /* Only True itself lowercases; 1 and other true values don't. */
    field_lists_init(&lists, fields);
    status = skim_scan_header(header, (size_t)len, lowercase_keys == Py_True, &py_allocator,
                              add_field, &lists, &scanned);
    if (status != SKIM_OK)
        return scan_result(status, fields);
    /* The scan read no NUL; one after where it stopped makes the text one the parser refuses,
     * and it says so as it would have before the scan. */
    if (fast && memchr(header + scanned, '\0', (size_t)len - scanned) != NULL) {
        static char *keywords[] = {"header", "lowercase_keys", NULL};
        Py_DECREF(fields);
        if (!PyArg_ParseTupleAndKeywords(args, kwds, SKIM_TEXT_ARG "|O", keywords, &header,
                                         &lowercase_keys))
            return NULL;
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        return NULL;
    }
    return fields;
}

/* ---- parse_addresses ---- */

typedef size_t (*text_fn)(const skim_marked *in, char *out);

/* Runs one of the text functions into a scratch buffer and makes the result. Addresses fit
 * the stack buffer; anything longer goes to the heap. (Resizing a fresh bytes object in place
 * is no way round the copy: empty and one-byte results are shared objects.) */
static PyObject *transformed(const skim_marked *in, text_fn fn)
{
    char scratch[SKIM_ADDRESS_MAX + 1];
    char *out = scratch;
    size_t len;
    PyObject *text;
    if (in->len > sizeof scratch) {
        out = (char *)PyMem_Malloc(in->len);
        if (out == NULL)
            return PyErr_NoMemory();
    }
    len = fn(in, out);
    text = SkimText_FromStringAndSize(out, (Py_ssize_t)len);
    if (out != scratch)
        PyMem_Free(out);
    return text;
}

/* The trimmed name is a part of the buffer: made from it directly. */
static PyObject *trim_whitespace_and_strip_quotes(const skim_marked *buffer)
{
    size_t start;
    size_t len = skim_trimmed_range(buffer, &start);
    return SkimText_FromStringAndSize(buffer->bytes + start, (Py_ssize_t)len);
}

/* Most addresses hold no whitespace: they are made from the buffer directly. */
static PyObject *remove_whitespace(const skim_marked *buffer)
{
    if (skim_whitespace_free_prefix(buffer) == buffer->len)
        return SkimText_FromStringAndSize(buffer->bytes, (Py_ssize_t)buffer->len);
    return transformed(buffer, skim_remove_whitespace);
}

static int add_pair(void *ctx, const skim_marked *name, const skim_marked *address)
{
    PyObject *display = name->len == 0 ? SkimText_FromStringAndSize("", 0)
                                       : trim_whitespace_and_strip_quotes(name);
    if (display == NULL)
        return -1;
    return add_owned_pair((gathered *)ctx, display, remove_whitespace(address));
}

static PyObject *parse_addresses(PyObject *self, PyObject *arg)
{
    const char *text;
    Py_ssize_t len;
    gathered pairs;
    (void)self;
    if (text_argument(arg, &text, &len) != 0)
        return NULL;
    gathered_init(&pairs);
    return gathered_result(&pairs, skim_scan_addresses(text, (size_t)len, add_pair, &pairs));
}

/* ---- decode_header ---- */

static int add_piece(void *ctx, const char *text, size_t text_len, const char *charset,
                     size_t charset_len)
{
    PyObject *value = SkimText_FromStringAndSize(text, (Py_ssize_t)text_len);
    PyObject *cs;
    if (value == NULL)
        return -1;
    if (charset == NULL) {
        cs = Py_None;
        Py_INCREF(cs);
    } else {
        cs = charset_text(charset, charset_len);
    }
    return add_owned_pair((gathered *)ctx, value, cs);
}

/* The word scanner reads the whole text anyway and tells whether it met a NUL, so the text is
 * not searched for one first; a text with one is refused by the parser, as before. */
static PyObject *decode_header(PyObject *self, PyObject *arg)
{
    const char *text;
    Py_ssize_t len;
    gathered pieces;
    skim_status status;
    int has_nul = 0;
    int rc = text_of(arg, &text, &len, 0);
    (void)self;
    if (rc < 0 || (rc > 0 && parsed_text(arg, &text, &len) != 0))
        return NULL;
    gathered_init(&pieces);
    status = skim_scan_words(text, (size_t)len, &py_allocator, add_piece, &pieces, &has_nul);
    if (status == SKIM_OK && has_nul) {
        gathered_clear(&pieces);
        if (parsed_text(arg, &text, &len) == 0)
            PyErr_SetString(PyExc_ValueError, "embedded null byte");
        return NULL;
    }
    return gathered_result(&pieces, status);
}

/* ---- the module ---- */

static PyMethodDef skimhdr_methods[] = {
    {"parse_header", (PyCFunction)(void (*)(void))parse_header, METH_VARARGS | METH_KEYWORDS,
     "parse_header(header_string, lowercase_keys=False) -> \n"
     "Parse an RFC822-format header. Returns a dict where the keys are header names and the "
     "values are lists of strings.\n"},
    {"parse_addresses", parse_addresses, METH_O,
     "parse_addresses(header_string) -> \n"
     "Parse an RFC822-format header line and return a list of addresses\n"},
    {"decode_header", decode_header, METH_O,
     "decode_header(header_string) -> \n"
     "Parse an RFC822-format header line and return a list of (decoded_string, charset) pairs. "
     "This is just like email.utils.decode_header, only faster.\n"},
    {NULL, NULL, 0, NULL}
};

static const char skimhdr_doc[] = "C accelerators for rfc822 parsing.";

SKIM_MODULE_DEF(skimhdr_module, SKIM_MODULE_NAME, skimhdr_doc, skimhdr_methods);

/* Every module object gets the one exception object: a second initialisation in the process
 * (another interpreter, another name for the same library) must not lose the attribute. */
static int add_error(PyObject *module)
{
    if (SkimhdrError == NULL) {
        SkimhdrError = PyErr_NewException("skimhdr.Error", NULL, NULL);
        if (SkimhdrError == NULL)
            return -1;
    }
    Py_INCREF(SkimhdrError);
    if (PyModule_AddObject(module, "Error", SkimhdrError) != 0) {
        Py_DECREF(SkimhdrError);
        return -1;
    }
    return 0;
}

SKIM_MODULE_INIT
{
    PyObject *module = SKIM_MODULE_CREATE(skimhdr_module, SKIM_MODULE_NAME, skimhdr_doc,
                                          skimhdr_methods);
    if (module == NULL)
        SKIM_MODULE_RETURN(NULL);
    if (add_error(module) != 0) {
        SKIM_MODULE_DISCARD(module);
        SKIM_MODULE_RETURN(NULL);
    }
    SKIM_MODULE_RETURN(module);
}
