/* The skimhdr module: the interpreter glue around the scanners of skimscan.h. The scanners
 * report fields, pairs and pieces through callbacks; only this file creates Python objects,
 * and only for results. */
#include "skimhdr_compat.h"

#include "skimscan.h"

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

/* ---- parse_header ---- */

static int add_field(void *ctx, const char *name, size_t name_len, const char *value,
                     size_t value_len)
{
    PyObject *fields = (PyObject *)ctx;
    PyObject *key = NULL;
    PyObject *values;
    PyObject *item = NULL;
    int rc = -1;

    key = SkimText_FromStringAndSize(name, (Py_ssize_t)name_len);
    if (key == NULL)
        goto done;
    values = SkimDict_GetItem(fields, key);
    if (values == NULL) {
        if (PyErr_Occurred())
            goto done;
        values = PyList_New(0);
        if (values == NULL)
            goto done;
        rc = PyDict_SetItem(fields, key, values);
        Py_DECREF(values);      /* the dict holds the list now */
        if (rc != 0)
            goto done;
        rc = -1;
    }
    item = SkimText_FromStringAndSize(value, (Py_ssize_t)value_len);
    if (item == NULL)
        goto done;
    rc = PyList_Append(values, item);
done:
    Py_XDECREF(item);
    Py_XDECREF(key);
    return rc;
}

static PyObject *parse_header(PyObject *self, PyObject *args, PyObject *kwds)
{
    static char *keywords[] = {"header", "lowercase_keys", NULL};
    const char *header;
    PyObject *lowercase_keys = Py_False;
    PyObject *fields;
    (void)self;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, SKIM_TEXT_ARG "|O", keywords, &header,
                                     &lowercase_keys))
        return NULL;
    fields = PyDict_New();
    if (fields == NULL)
        return NULL;
    /* Only True itself lowercases; 1 and other true values don't. */
    return scan_result(skim_scan_header(header, strlen(header), lowercase_keys == Py_True,
                                        &py_allocator, add_field, fields),
                       fields);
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

static PyObject *trim_whitespace_and_strip_quotes(const skim_marked *buffer)
{
    return transformed(buffer, skim_trim_whitespace_and_strip_quotes);
}

static PyObject *remove_whitespace(const skim_marked *buffer)
{
    return transformed(buffer, skim_remove_whitespace);
}

/* Appends the tuple (first, second) to list, taking both references; either may be NULL after a
 * failed creation, which is then the result. */
static int append_owned_pair(PyObject *list, PyObject *first, PyObject *second)
{
    int rc = -1;
    if (first != NULL && second != NULL) {
        PyObject *pair = PyTuple_Pack(2, first, second);
        if (pair != NULL) {
            rc = PyList_Append(list, pair);
            Py_DECREF(pair);
        }
    }
    Py_XDECREF(second);
    Py_XDECREF(first);
    return rc;
}

static int add_pair(void *ctx, const skim_marked *name, const skim_marked *address)
{
    PyObject *display = name->len == 0 ? SkimText_FromStringAndSize("", 0)
                                       : trim_whitespace_and_strip_quotes(name);
    if (display == NULL)
        return -1;
    return append_owned_pair((PyObject *)ctx, display, remove_whitespace(address));
}

static PyObject *parse_addresses(PyObject *self, PyObject *args)
{
    const char *text;
    PyObject *pairs;
    (void)self;
    if (!PyArg_ParseTuple(args, SKIM_TEXT_ARG, &text))
        return NULL;
    pairs = PyList_New(0);
    if (pairs == NULL)
        return NULL;
    return scan_result(skim_scan_addresses(text, strlen(text), add_pair, pairs), pairs);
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
        cs = SkimText_FromStringAndSize(charset, (Py_ssize_t)charset_len);
    }
    return append_owned_pair((PyObject *)ctx, value, cs);
}

static PyObject *decode_header(PyObject *self, PyObject *args)
{
    const char *text;
    PyObject *pieces;
    (void)self;
    if (!PyArg_ParseTuple(args, SKIM_TEXT_ARG, &text))
        return NULL;
    pieces = PyList_New(0);
    if (pieces == NULL)
        return NULL;
    return scan_result(skim_scan_words(text, strlen(text), &py_allocator, add_piece, pieces),
                       pieces);
}

/* ---- the module ---- */

static PyMethodDef skimhdr_methods[] = {
    {"parse_header", (PyCFunction)(void (*)(void))parse_header, METH_VARARGS | METH_KEYWORDS,
     "parse_header(header_string, lowercase_keys=False) -> \n"
     "Parse an RFC822-format header. Returns a dict where the keys are header names and the "
     "values are lists of strings.\n"},
    {"parse_addresses", parse_addresses, METH_VARARGS,
     "parse_addresses(header_string) -> \n"
     "Parse an RFC822-format header line and return a list of addresses\n"},
    {"decode_header", decode_header, METH_VARARGS,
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
