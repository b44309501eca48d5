/* The thin layer between the module and the two Python C APIs it builds against. Python 2
 * hands the module str objects and Python 3 bytes objects, and the two create and register
 * modules differently; everything else the module uses is the same in both. Under Python 3 the
 * module is the extension inside the skimhdr package (skimhdr/__init__.py re-exports it, so
 * type checkers find the package's stub); under 2.7 it is the top-level module skimhdr itself.
 * The Python 3 build uses nothing outside the limited API of 3.7, so one binary built with
 * Py_LIMITED_API=0x03070000 serves every later Python 3. */
#ifndef SKIMHDR_COMPAT_H
#define SKIMHDR_COMPAT_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

/* Filling a new list, and reading the argument tuple: the macros where the API has
 * them, the functions they stand for under the limited API. */
#if defined(Py_LIMITED_API)
#define SKIM_LIST_SET(l, i, v) ((void)PyList_SetItem((l), (i), (v)))
#define SKIM_TUPLE_SIZE PyTuple_Size
#define SKIM_TUPLE_ITEM PyTuple_GetItem
#else
#define SKIM_LIST_SET PyList_SET_ITEM
#define SKIM_TUPLE_SIZE PyTuple_GET_SIZE
#define SKIM_TUPLE_ITEM PyTuple_GET_ITEM
#endif

#if PY_MAJOR_VERSION >= 3

/* A bytes argument without NUL bytes; str is refused with TypeError. */
#define SKIM_TEXT_ARG "y"
#define SkimText_FromStringAndSize PyBytes_FromStringAndSize
#define SkimText_Check PyBytes_Check
#define SkimText_Type PyBytes_Type
#define SkimText_AsStringAndSize PyBytes_AsStringAndSize
#define SkimText_AsString PyBytes_AsString

/* Borrowed reference or NULL; NULL with an exception set when the lookup itself failed. */
#define SkimDict_GetItem PyDict_GetItemWithError

#define SKIM_MODULE_NAME "skimhdr._skimhdr"
#define SKIM_MODULE_INIT PyMODINIT_FUNC PyInit__skimhdr(void)
#define SKIM_MODULE_RETURN(module) return (module)

#define SKIM_MODULE_DEF(def, name, doc, methods) \
    static struct PyModuleDef def = {PyModuleDef_HEAD_INIT, name, doc, -1, methods, \
                                     NULL, NULL, NULL, NULL}
#define SKIM_MODULE_CREATE(def, name, doc, methods) PyModule_Create(&(def))
/* Drops a module whose initialisation failed: ours to release. */
#define SKIM_MODULE_DISCARD(module) Py_XDECREF(module)

#else

#define SKIM_TEXT_ARG "s"
#define SkimText_FromStringAndSize PyString_FromStringAndSize
#define SkimText_Check PyString_Check
#define SkimText_Type PyString_Type
#define SkimText_AsStringAndSize PyString_AsStringAndSize
#define SkimText_AsString PyString_AsString

/* Python 2 has no lookup that reports errors; a failed hash there is taken as missing. */
#define SkimDict_GetItem PyDict_GetItem

/* Python 2's PyMODINIT_FUNC carries no visibility, and the module is built with hidden. */
#define SKIM_MODULE_NAME "skimhdr"
#define SKIM_MODULE_INIT \
    __attribute__((visibility("default"))) PyMODINIT_FUNC initskimhdr(void)
#define SKIM_MODULE_RETURN(module) do { (void)(module); return; } while (0)

#define SKIM_MODULE_DEF(def, name, doc, methods) static const int def = 0
/* Python 2's module owner is sys.modules: the reference returned is borrowed. */
#define SKIM_MODULE_CREATE(def, name, doc, methods) \
    ((void)(def), Py_InitModule4((name), (methods), (doc), NULL, 1013))
#define SKIM_MODULE_DISCARD(module) ((void)(module))

#endif

#endif
