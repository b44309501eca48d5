"""Reference counts and memory over many calls, and allocation failures.

Every object the module makes comes from the interpreter's allocator, and so do the scanners'
buffers, so tracemalloc sees a leaked reference (the object stays alive) and a leaked buffer
alike. Shared objects (None, the empty bytes) can't leak memory, so their counts are watched.

Also run on Python 2.7 (run_py27.py), which has neither tracemalloc nor _testcapi.set_nomemory.
There the growth of the resident memory stands in for tracemalloc, the debug interpreter's
sys.gettotalrefcount counts every reference, and a lowered address-space limit makes the
allocations of a big call fail, the stand-in for failing them one by one."""
import gc
import os
import resource
import sys

import pytest

import skimhdr

try:
    import tracemalloc
except ImportError:     # 2.7
    tracemalloc = None
try:
    import _testcapi as testcapi
except ImportError:
    testcapi = None

PY2 = sys.version_info[0] == 2
if PY2:
    range = xrange  # noqa: F821  (2.7's range makes a list, which would count as growth)
CALLS = 100000
# One lost object or buffer per call would be 100 000 of them, megabytes: tracemalloc counts
# bytes exactly, the resident size moves by pages.
GROWTH_LIMIT = 64 * 1024 if tracemalloc is not None else 1024 * 1024

HEADER = (b"From: \"Ann Example\" <ann@example.com>\r\nTo: bob@example.com,\r\n\tcarol@example"
          b".com\r\nSubject: =?utf-8?q?caf=C3=A9?= menu\r\nX:\r\n" + b"Long: " + b"v" * 3000
          + b"\r\n\r\n")
# Names met again, and more of them than a call keeps track of.
REPEATS = b"".join(b"Name-%d: v%d\r\n" % (i % 30, i) for i in range(60)) + b"\r\n"
ADDRESSES = (b'To: "Ann Example" <ann@example.com>, bob@example.com (Bob), <>, '
             b'=?utf-8?q?x?= <x@y>, "unterminated')
WORDS = (b"Re: =?iso-8859-1?q?caf=E9_au_lait?= =?utf-8?b?w6lsw6h2ZQ==?=  plain =??q?x?= "
         b"=?utf-8?q??= =?" + b"c" * 2000 + b"?b?YWJj?= =?x?q?unterminated")

CALLERS = [
    ("parse_header", lambda: skimhdr.parse_header(HEADER)),
    ("parse_header lowercase", lambda: skimhdr.parse_header(HEADER, True)),
    ("parse_header repeats", lambda: skimhdr.parse_header(REPEATS)),
    ("parse_addresses", lambda: skimhdr.parse_addresses(ADDRESSES)),
    ("decode_header", lambda: skimhdr.decode_header(WORDS)),
    ("argument error", lambda: _swallow(lambda: skimhdr.parse_header(u"\xe9" if PY2 else "text"))),
    ("nul error", lambda: _swallow(lambda: skimhdr.decode_header(b"a\0"))),
]


def _swallow(call):
    try:
        call()
    except (TypeError, ValueError):
        pass


def _shared_counts():
    return sys.getrefcount(None), sys.getrefcount(b""), sys.getrefcount(True)


def _total_refs():
    """Every reference in the interpreter, on a debug build; None elsewhere."""
    count = getattr(sys, "gettotalrefcount", None)
    return count() if count is not None else None


def _resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def _resident_growth(call, times):
    before = _resident()
    for _ in range(times):
        call()
    gc.collect()
    return _resident() - before


def _traced_growth(call, times):
    """Bytes allocated by `times` calls of call() and still alive after a collection."""
    if tracemalloc is None:
        return _resident_growth(call, times)
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(times):
            call()
        gc.collect()
        return tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("name,call", CALLERS, ids=[c[0] for c in CALLERS])
def test_many_calls_keep_memory_and_counts_flat(name, call):
    for _ in range(1000):
        call()
    gc.collect()
    counts = _shared_counts()
    total = _total_refs()
    grown = _traced_growth(call, CALLS)
    assert grown < GROWTH_LIMIT, "%s: %d bytes still allocated after %d calls" % (
        name, grown, CALLS)
    after = _shared_counts()
    assert all(abs(a - b) < 100 for a, b in zip(after, counts)), (name, counts, after)
    if total is not None:
        gc.collect()
        assert abs(_total_refs() - total) < 100, (name, total, _total_refs())


HAS_NOMEMORY = hasattr(testcapi, "set_nomemory")

FAILING = [
    (skimhdr.parse_header, HEADER),
    (skimhdr.parse_header, REPEATS),
    (skimhdr.parse_addresses, ADDRESSES),
    (skimhdr.decode_header, WORDS),
]


@pytest.mark.skipif(not HAS_NOMEMORY, reason="no _testcapi.set_nomemory")
@pytest.mark.parametrize("func,text", FAILING, ids=[f[0].__name__ for f in FAILING])
def test_each_failed_allocation_raises_memory_error(func, text):
    expected = func(text)
    failures = 0
    # Fail the first, the second, ... allocation of the call; beyond the call's last one the
    # result comes back whole.
    for start in range(300):
        testcapi.set_nomemory(start, start + 1)
        try:
            result = func(text)
        except MemoryError:
            failures += 1
            continue
        finally:
            testcapi.remove_mem_hooks()
        assert result == expected, "allocation %d failed silently" % start
    assert failures > 0


@pytest.mark.skipif(not HAS_NOMEMORY, reason="no _testcapi.set_nomemory")
@pytest.mark.parametrize("func,text", FAILING, ids=[f[0].__name__ for f in FAILING])
def test_failed_allocations_leak_nothing(func, text):
    def fail_each():
        for start in range(60):
            testcapi.set_nomemory(start, start + 1)
            try:
                func(text)
            except MemoryError:
                pass
            finally:
                testcapi.remove_mem_hooks()

    fail_each()
    gc.collect()
    grown = _traced_growth(fail_each, 50)
    assert grown < GROWTH_LIMIT, "%d bytes still allocated" % grown


BIG = 48 * 1024 * 1024
# Calls whose working buffers (header value, decoded text) grow to 64 MB, and one whose result
# is 4 million pairs: each can't be had in 16 MB more address space.
TOO_BIG = [
    ("parse_header", lambda: b"Big: " + b"v" * BIG + b"\r\n\r\n"),
    ("decode_header", lambda: b"x" * BIG),
    ("parse_addresses", lambda: b"To: " + b"a@b," * (4 * 1024 * 1024)),
]


def _address_space():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmSize")


@pytest.mark.parametrize("name,make", TOO_BIG, ids=[t[0] for t in TOO_BIG])
def test_call_beyond_the_address_space_limit_raises_memory_error(name, make):
    func = getattr(skimhdr, name)
    text = make()
    func(b"To: a@b\r\n\r\n")
    gc.collect()
    total = _total_refs()
    resident = _resident()
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (_address_space() + 16 * 1024 * 1024, hard))
    try:
        with pytest.raises(MemoryError):
            func(text)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    gc.collect()
    # What the failed call held is released: its buffers and every object it had made.
    assert _resident() - resident < 4 * 1024 * 1024
    if total is not None:
        assert abs(_total_refs() - total) < 100, (total, _total_refs())
    assert func(b"To: a@b\r\n\r\n") is not None
