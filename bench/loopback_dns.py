"""Pieces shared by the loopback load scripts in bench/: a UDP probe, process
stop, knotd as the upstream authoritative server (and its query count), and
the few control-socket reads the scripts need."""
import os
import random
import signal
import socket
import struct
import subprocess
import sys
import time

LO = "127.0.0.1"


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def query(name, qtype=1, port=53, timeout=0.05, qid=None):
    """Asks over UDP; returns the A addresses of the answer, None without a reply."""
    qid = qid if qid is not None else random.randrange(65536)
    q = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    q += b"".join(bytes([len(l)]) + l.encode() for l in name.split(".")) + b"\0"
    q += struct.pack(">HH", qtype, 1)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(timeout)
    try:
        s.sendto(q, (LO, port))
        m, _ = s.recvfrom(4096)
    except OSError:
        return None
    finally:
        s.close()
    if len(m) < 12 or struct.unpack(">H", m[:2])[0] != qid:
        return None
    an = struct.unpack(">H", m[6:8])[0]
    pos = len(q)  # the reply repeats the question
    addrs = []
    for _ in range(an):
        while pos < len(m):
            if m[pos] >= 0xC0:
                pos += 2
                break
            if m[pos] == 0:
                pos += 1
                break
            pos += m[pos] + 1
        t, _, _, rdl = struct.unpack(">HHIH", m[pos:pos + 10])
        if t == 1 and rdl == 4:
            addrs.append(socket.inet_ntoa(m[pos + 10:pos + 14]))
        pos += 10 + rdl
    return addrs


def block_list(rnd, listed, total):
    """`listed` plus random three- and four-label names up to `total`, shuffled."""
    names = list(listed)
    letters = "abcdefghijklmnopqrstuvwxyz0123456789"
    seen = set(names)
    while len(names) < total:
        labels = [''.join(rnd.choice(letters) for _ in range(rnd.randint(3, 10)))
                  for _ in range(rnd.randint(3, 4))]
        labels[-1] = rnd.choice(["com", "net", "org", "info"])
        n = ".".join(labels)
        if n not in seen:
            seen.add(n)
            names.append(n)
    rnd.shuffle(names)
    return names


def stop(p, timeout=20):
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def start_knot(work, logs, port, probe, zones=("up.test",), count=False):
    """knotd on 127.0.0.1:port serving WORK/<zone>.zone; waits until `probe` answers.
    count: load mod-stats with its per-protocol request counter, read by knot_queries."""
    d = os.path.join(work, "knot")
    os.makedirs(d, exist_ok=True)
    stats = """mod-stats:
  - id: count
    request-protocol: on
    server-operation: off
    request-bytes: off
    response-bytes: off
    response-code: off
""" if count else ""
    module = "    global-module: mod-stats/count\n" if count else ""
    write(os.path.join(d, "knot.conf"), f"""server:
  listen: {LO}@{port}
  rundir: {d}
  udp-workers: 1
  tcp-workers: 1
  background-workers: 1
log:
  - target: stderr
    any: error
database:
  storage: {d}
{stats}template:
  - id: default
    storage: {work}
    file: "%s.zone"
    zonefile-sync: -1
    journal-content: none
{module}zone:
""" + "".join(f"  - domain: {z}\n" for z in zones))
    log = os.path.join(logs, "knotd.log")
    p = subprocess.Popen(["knotd", "-c", os.path.join(d, "knot.conf")],
                         stdout=open(log, "w"), stderr=subprocess.STDOUT)
    deadline = time.time() + 60
    while time.time() < deadline:
        if query(probe, port=port, timeout=0.2):
            return p
        if p.poll() is not None:
            break
        time.sleep(0.1)
    stop(p)
    sys.exit("knotd did not answer; see " + log)


def knot_queries(work):
    """Requests knotd has received over every protocol (start_knot with count=True),
    from its own counters; None when knotc does not answer."""
    conf = os.path.join(work, "knot", "knot.conf")
    try:
        r = subprocess.run(["knotc", "-c", conf, "stats", "mod-stats.request-protocol"],
                           capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return None
    if r.returncode != 0:
        return None
    return sum(int(line.rsplit("=", 1)[1]) for line in r.stdout.splitlines() if "request-protocol[" in line)


def control(pipe, code, payload=b"", sock=None):
    """One control-socket transaction on `sock`, or on a connection of its own."""
    s = sock or socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    try:
        if sock is None:
            s.settimeout(10)
            s.connect(pipe)
        s.send(struct.pack("<II", code, len(payload)) + payload)
        return s.recv(2048)
    finally:
        if sock is None:
            s.close()


def forwarded_count(pipe):
    """The server's "Forwarded" counter (statistics, command 6), or None."""
    try:
        m = control(pipe, 6)
    except OSError:
        return None
    return struct.unpack_from("<I", m, 8 + 108)[0] if len(m) >= 8 + 120 else None


def cache_entries(pipe, limit=2_000_000):
    """Entries in the server's answer cache, counted by the control socket's walk
    (command 15, one entry per step); None when the walk breaks off."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.settimeout(10)
    try:
        s.connect(pipe)
        m = control(pipe, 15, sock=s)
        n = 0
        while len(m) >= 8 + 40 and n < limit:
            n += 1
            cursor = m[8 + 8:8 + 16]
            if cursor == bytes(8):
                return n
            m = control(pipe, 15, cursor, sock=s)
        return n if len(m) == 4 and n == 0 else None
    except OSError:
        return None
    finally:
        s.close()
