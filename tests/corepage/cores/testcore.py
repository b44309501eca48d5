"""A small core for the black-box tests: reads core-instance.json, takes its socket from
"ui_connection" and answers frames by class name. Ends on end-of-file.

  echo      the same frame back (so is any class not named here)
  burst     {"count": n}: n frames written with one send, json {"i": k}, version k
  version   {"version": v}: an empty object back with version v (any 32-bit value)
  info      {"pid", "argv", "components"} back
  exit      ends at once, without a reply
"""
import json
import os
import re
import socket
import struct
import sys

ENTRY = re.compile(r'^    "(\w+)": "(.*)"$')


def read_instance_config(plugin_dir):
    entries = {}
    with open(os.path.join(plugin_dir, "core-instance.json"), encoding="utf-8") as f:
        for line in f:
            m = ENTRY.match(line.rstrip("\n"))
            if m:
                entries[m.group(1)] = m.group(2).replace("\\\\", "\\")
    return entries


def frame(json_text, class_name, version):
    j = json_text.encode("utf-8")
    c = class_name.encode("utf-8")
    return struct.pack(">I", len(j) + len(c) + 6) + j + b"\0" + c + b"\0" + struct.pack(">I", version)


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(sock):
    head = read_exact(sock, 4)
    if head is None:
        return None
    body = read_exact(sock, struct.unpack(">I", head)[0])
    if body is None:
        return None
    j, rest = body.split(b"\0", 1)
    c, rest = rest.split(b"\0", 1)
    return j.decode("utf-8"), c.decode("utf-8"), struct.unpack(">I", rest[:4])[0]


def answer(sock, config, json_text, class_name, version):
    if class_name == "burst":
        count = json.loads(json_text)["count"]
        sock.sendall(b"".join(frame(json.dumps({"i": k}), "burst", k) for k in range(count)))
    elif class_name == "version":
        sock.sendall(frame("{}", "version", json.loads(json_text)["version"]))
    elif class_name == "info":
        info = {"pid": os.getpid(), "argv": sys.argv, "components": config.get("included_components")}
        sock.sendall(frame(json.dumps(info), "info", version))
    elif class_name == "exit":
        sys.exit(0)
    else:
        sock.sendall(frame(json_text, class_name, version))


def main():
    plugin_dir = sys.argv[1]
    config = read_instance_config(plugin_dir)
    sock = socket.socket(fileno=int(config["ui_connection"]))
    with open(os.path.join(plugin_dir, "testcore.pids"), "a") as f:
        f.write("%d\n" % os.getpid())
    while True:
        message = read_frame(sock)
        if message is None:
            return
        answer(sock, config, *message)


main()
