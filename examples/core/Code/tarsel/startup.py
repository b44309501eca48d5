"""The sample Tarsel core: answers the page's messages over the socket the plug-in gave it.

Started as  plumocore -E -OO -B startup.py <plugin dir> <text1> <text2> <base URL> d|p c|n.
Reads core-instance.json in the plug-in directory for its socket ("ui_connection") and the
included components directory, then answers frames until the socket reaches end-of-file.

A frame, both ways: L (4 bytes, big-endian) = the bytes that follow; the JSON text, a zero byte,
the class name, a zero byte, the version (4 bytes, big-endian).

Classes (a reply keeps the request's class name and version):
  echo     the same JSON text back
  stat     {"argv", "orig_argv", "flags", "included_components", "ui_connection", "pid"}
  headers  {"headers": "<header block>"} -> {"headers": {name: [values]}, "decoded": {name:
           [values with encoded words decoded]}} by skimhdr, or {"error": "..."} when skimhdr
           cannot be loaded or the request is wrong
  burst    {"count": n} -> n replies with versions 1..n, written at once
  raw      {"hex": "...", "close": bool} -> writes those bytes as they are (then ends if close)
  exit     {"status": n} -> no reply; ends at once with that status
  stall    stops reading; ends when the plug-in closes its end
anything else gets {"error": "unknown class"}.

Started with the single argument --precompile, it only imports what it needs and ends: the
build runs it so, to fill Python/pycache (see below).
"""
import os
import sys

# The interpreter is started with -OO -B: it reads compiled files for that level but never writes
# them. The system's interpreter this sample runs on ships its standard library compiled only
# for the plain level, so every start would compile json, socket and the rest anew (about
# three quarters of the time to the first reply). The build compiles them into this core's
# Python/pycache instead, and these imports read them from there.
sys.pycache_prefix = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                 os.pardir, os.pardir, "Python", "pycache"))
import json  # noqa: E402
import select  # noqa: E402
import socket  # noqa: E402
import struct  # noqa: E402
sys.pycache_prefix = None
if sys.argv[1:] == ["--precompile"]:
    sys.exit(0)

_skimhdr = None
_skimhdr_error = None


def log(text):
    sys.stderr.write("startup.py[%d]: %s\n" % (os.getpid(), text))
    sys.stderr.flush()


def read_instance_config(path):
    """core-instance.json: one '"key": "value"' line per entry, no commas between them, values
    with backslashes doubled and nothing else escaped."""
    entries = {}
    with open(path, "rb") as f:
        for raw in f:
            line = raw.decode("utf-8", "surrogateescape").rstrip("\n").strip()
            if not line.startswith('"'):
                continue
            key_end = line.find('": "', 1)
            if key_end < 0 or not line.endswith('"'):
                continue
            key = line[1:key_end]
            value = line[key_end + 4:-1]
            entries[key] = value.replace("\\\\", "\\")
    return entries


def load_skimhdr():
    """skimhdr from the build when TARSEL_SKIMHDR_DIR names its directory (read from the
    environment directly, since -E makes the interpreter ignore PYTHONPATH), otherwise from
    beside this script, where a package built with corepkg.py build --skimhdr puts it."""
    global _skimhdr, _skimhdr_error
    if _skimhdr is not None or _skimhdr_error is not None:
        return _skimhdr
    directory = os.environ.get("TARSEL_SKIMHDR_DIR", "")
    if directory and os.path.isdir(directory) and directory not in sys.path:
        sys.path.insert(0, directory)
    try:
        import skimhdr
        _skimhdr = skimhdr
    except ImportError as e:
        _skimhdr_error = "skimhdr is not available: %s" % e
        log(_skimhdr_error)
    return _skimhdr


def read_exactly(sock, count):
    chunks = []
    while count > 0:
        chunk = sock.recv(min(count, 1 << 20))
        if not chunk:
            return None
        chunks.append(chunk)
        count -= len(chunk)
    return b"".join(chunks)


def read_frame(sock):
    """(json, class, version), None at end-of-file; ValueError for a malformed frame."""
    header = read_exactly(sock, 4)
    if header is None:
        return None
    (length,) = struct.unpack(">I", header)
    data = read_exactly(sock, length)
    if data is None:
        raise ValueError("end-of-file inside a frame")
    json_end = data.find(b"\0")
    class_end = data.find(b"\0", json_end + 1) if json_end >= 0 else -1
    if class_end < 0 or class_end + 5 > length:
        raise ValueError("malformed frame")
    (version,) = struct.unpack(">I", data[class_end + 1:class_end + 5])
    return data[:json_end], data[json_end + 1:class_end], version


def frame(json_bytes, class_bytes, version):
    body = json_bytes + b"\0" + class_bytes + b"\0" + struct.pack(">I", version & 0xFFFFFFFF)
    return struct.pack(">I", len(body)) + body


def to_text(value):
    return value.decode("utf-8", "replace") if isinstance(value, bytes) else value


def call_skimhdr(function, text):
    """skimhdr's scanners take bytes under Python 3 (str under Python 2)."""
    try:
        return function(text)
    except TypeError:
        return function(text.encode("utf-8", "surrogateescape"))


def decode_words(skimhdr, value):
    parts = call_skimhdr(skimhdr.decode_header, value)
    words = []
    for text, charset in parts:
        if isinstance(text, bytes):
            try:
                text = text.decode(to_text(charset) or "ascii")
            except (LookupError, UnicodeDecodeError):
                text = text.decode("utf-8", "replace")
        words.append(text)
    return " ".join(words)


def parse_headers(block):
    skimhdr = load_skimhdr()
    if skimhdr is None:
        return {"error": _skimhdr_error}
    parsed = call_skimhdr(skimhdr.parse_header, block)
    headers = {to_text(k): [to_text(v) for v in values] for k, values in parsed.items()}
    reply = {"headers": headers}
    try:
        reply["decoded"] = {name: [decode_words(skimhdr, v) for v in values]
                            for name, values in headers.items()}
    except Exception as e:  # the parse above is the answer; decoding is a courtesy
        log("decoding encoded words failed: %s" % e)
    return reply


def stall(sock):
    """Reads nothing more; ends when the plug-in hangs up."""
    poller = select.poll()
    poller.register(sock.fileno(), select.POLLHUP)
    while True:
        for _, events in poller.poll():
            if events & (select.POLLHUP | select.POLLERR):
                return


class Core(object):
    def __init__(self, sock, config):
        self.sock = sock
        self.config = config

    def reply(self, obj, class_bytes, version):
        self.sock.sendall(frame(json.dumps(obj).encode("utf-8"), class_bytes, version))

    def request(self, json_bytes):
        try:
            return json.loads(json_bytes.decode("utf-8"))
        except ValueError:
            return None

    def handle(self, json_bytes, class_bytes, version):
        """False when the core should end."""
        name = class_bytes.decode("utf-8", "replace")
        if name == "echo":
            self.sock.sendall(frame(json_bytes, class_bytes, version))
            return True
        request = self.request(json_bytes)
        if name == "stat":
            self.reply({"argv": sys.argv, "orig_argv": getattr(sys, "orig_argv", None),
                        "flags": {"ignore_environment": sys.flags.ignore_environment,
                                  "optimize": sys.flags.optimize,
                                  "dont_write_bytecode": sys.flags.dont_write_bytecode},
                        "included_components": self.config.get("included_components"),
                        "ui_connection": self.config.get("ui_connection"),
                        "pid": os.getpid()}, class_bytes, version)
        elif name == "headers":
            if not isinstance(request, dict) or not isinstance(request.get("headers"), str):
                self.reply({"error": "expected {\"headers\": \"<header block>\"}"},
                           class_bytes, version)
            else:
                self.reply(parse_headers(request["headers"]), class_bytes, version)
        elif name == "burst":
            count = request.get("count", 3) if isinstance(request, dict) else 3
            self.sock.sendall(b"".join(
                frame(json.dumps({"n": n}).encode("utf-8"), class_bytes, n)
                for n in range(1, count + 1)))
        elif name == "raw":
            request = request if isinstance(request, dict) else {}
            self.sock.sendall(bytes.fromhex(request.get("hex", "")))
            if request.get("close"):
                return False
        elif name == "exit":
            status = request.get("status", 0) if isinstance(request, dict) else 0
            log("exiting on request, status %d" % status)
            os._exit(status)
        elif name == "stall":
            stall(self.sock)
            return False
        else:
            self.reply({"error": "unknown class", "class": name}, class_bytes, version)
        return True

    def serve(self):
        while True:
            try:
                message = read_frame(self.sock)
            except ValueError as e:
                log("bad frame from the plug-in: %s" % e)
                return 2
            if message is None:
                log("end-of-file, exiting")
                return 0
            try:
                if not self.handle(*message):
                    return 0
            except (BrokenPipeError, ConnectionResetError):
                log("the plug-in hung up")
                return 0


def main(argv):
    if len(argv) < 2:
        log("usage: startup.py <plugin dir> <text1> <text2> <base URL> d|p c|n")
        return 2
    log("started with %r" % (argv,))
    config = read_instance_config(os.path.join(argv[1], "core-instance.json"))
    sock = socket.socket(fileno=int(config["ui_connection"]))
    return Core(sock, config).serve()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
