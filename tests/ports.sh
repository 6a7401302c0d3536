# Loopback ports for the black-box tests, sourced by their scripts (POSIX sh).

# A port free for both UDP and TCP on loopback (tried again while the TCP twin of a free UDP
# port is taken, as other tests running beside this one may hold it).
freeport() {
  /usr/bin/python3 -c 'import socket
for _ in range(100):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0))
    t = socket.socket()
    try:
        t.bind(("127.0.0.1", s.getsockname()[1]))
    except OSError:
        continue
    print(s.getsockname()[1]); break
else:
    raise SystemExit("no free port")'
}

# freeport_steady: like freeport, a loopback port free for UDP and TCP, but below the kernel's
# ephemeral range, so that the connections of other programs on a busy machine do not take it
# between the choice and the bind.
freeport_steady() {
  /usr/bin/python3 -c 'import random, socket
lo = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for _ in range(200):
    port = random.randrange(10000, lo) if lo > 11000 else 0
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); t = socket.socket()
    try:
        s.bind(("127.0.0.1", port)); t.bind(("127.0.0.1", s.getsockname()[1]))
    except OSError:
        continue
    print(s.getsockname()[1]); break'
}
