"""Reference counts and memory over many calls, and allocation failures.

Every object the module makes comes from the interpreter's allocator, and so do the scanners'
buffers, so tracemalloc sees a leaked reference (the object stays alive) and a leaked buffer
alike. Shared objects (None, the empty bytes) can't leak memory, so their counts are watched."""
import gc
import sys
import tracemalloc

import pytest

import skimhdr

CALLS = 100_000

HEADER = (b"From: \"Ann Example\" <ann@example.com>\r\nTo: bob@example.com,\r\n\tcarol@example"
          b".com\r\nSubject: =?utf-8?q?caf=C3=A9?= menu\r\nX:\r\n" + b"Long: " + b"v" * 3000
          + b"\r\n\r\n")
ADDRESSES = (b'To: "Ann Example" <ann@example.com>, bob@example.com (Bob), <>, '
             b'=?utf-8?q?x?= <x@y>, "unterminated')
WORDS = (b"Re: =?iso-8859-1?q?caf=E9_au_lait?= =?utf-8?b?w6lsw6h2ZQ==?=  plain =??q?x?= "
         b"=?utf-8?q??= =?" + b"c" * 2000 + b"?b?YWJj?= =?x?q?unterminated")

CALLERS = [
    ("parse_header", lambda: skimhdr.parse_header(HEADER)),
    ("parse_header lowercase", lambda: skimhdr.parse_header(HEADER, True)),
    ("parse_addresses", lambda: skimhdr.parse_addresses(ADDRESSES)),
    ("decode_header", lambda: skimhdr.decode_header(WORDS)),
    ("argument error", lambda: _swallow(lambda: skimhdr.parse_header("text"))),
    ("nul error", lambda: _swallow(lambda: skimhdr.decode_header(b"a\0"))),
]


def _swallow(call):
    try:
        call()
    except (TypeError, ValueError):
        pass


def _shared_counts():
    return sys.getrefcount(None), sys.getrefcount(b""), sys.getrefcount(True)


def _traced_growth(call, times):
    """Bytes allocated by `times` calls of call() and still alive after a collection."""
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
    grown = _traced_growth(call, CALLS)
    # One lost object or buffer per call would be 100 000 of them, megabytes.
    assert grown < 64 * 1024, f"{name}: {grown} bytes still allocated after {CALLS} calls"
    after = _shared_counts()
    assert all(abs(a - b) < 100 for a, b in zip(after, counts)), (name, counts, after)


testcapi = pytest.importorskip("_testcapi")

FAILING = [
    (skimhdr.parse_header, HEADER),
    (skimhdr.parse_addresses, ADDRESSES),
    (skimhdr.decode_header, WORDS),
]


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
        assert result == expected, f"allocation {start} failed silently"
    assert failures > 0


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
    assert grown < 64 * 1024, f"{grown} bytes still allocated"
