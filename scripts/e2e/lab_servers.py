#!/usr/bin/env python3
"""Servers of the end-to-end lab's bad networks, on loopback.

  lab_servers.py sntp ADDR PORT OFFSET_SECONDS READY_FILE
      an SNTP server whose clock is OFFSET_SECONDS ahead of this machine's (negative: behind)
  lab_servers.py cut-openvpn ADDR PORT READY_FILE
      accepts TCP and closes the connection as soon as the first frame is an OpenVPN hard reset
      from a client (what a firewall's application control does to OpenVPN)
  lab_servers.py tls-reset ADDR PORT READY_FILE
      accepts TCP, reads the client's first TLS record (its ClientHello) and resets the
      connection (what a filter on the server name does)
  lab_servers.py tls-stall ADDR PORT READY_FILE
      accepts TCP, reads whatever comes and never answers (a middlebox that swallows TLS)
  lab_servers.py dns-nxdomain ADDR PORT READY_FILE
      a name server on UDP and TCP that answers "no such name" (NXDOMAIN) to every query

READY_FILE appears once the sockets listen.
"""
import socket
import struct
import sys
import threading
import time

NTP_EPOCH_OFFSET = 2208988800  # seconds from 1900 to 1970
P_CONTROL_HARD_RESET_CLIENT_V2 = 7


def ntp_time(t):
    seconds = int(t)
    fraction = int((t - seconds) * (1 << 32)) & 0xFFFFFFFF
    return ((seconds + NTP_EPOCH_OFFSET) & 0xFFFFFFFF) << 32 | fraction


def ready(path):
    with open(path, "w") as f:
        f.write("ready\n")


def sntp(addr, port, offset, ready_file):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((addr, port))
    ready(ready_file)
    while True:
        request, peer = sock.recvfrom(512)
        received = time.time() + offset
        if len(request) < 48:
            continue
        origin = request[40:48]  # the client's transmit timestamp, echoed
        answer = struct.pack("!BBbbII4s", (0 << 6) | (4 << 3) | 4, 2, 6, -20, 0, 0, b"LAB\0")
        answer += struct.pack("!Q", ntp_time(received))  # reference time
        answer += origin
        answer += struct.pack("!Q", ntp_time(received))
        answer += struct.pack("!Q", ntp_time(time.time() + offset))
        sock.sendto(answer, peer)


def cut_one(conn):
    try:
        conn.settimeout(10)
        head = b""
        while len(head) < 3:
            chunk = conn.recv(3 - len(head))
            if not chunk:
                return
            head += chunk
        # A TCP frame: two bytes of length, then the opcode in the high five bits.
        if head[2] >> 3 == P_CONTROL_HARD_RESET_CLIENT_V2:
            sys.stderr.write("cut an OpenVPN hard reset\n")
    except OSError:
        pass
    finally:
        conn.close()


def cut_openvpn(addr, port, ready_file):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((addr, port))
    sock.listen(64)
    ready(ready_file)
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=cut_one, args=(conn,), daemon=True).start()


def listener(addr, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((addr, port))
    sock.listen(64)
    return sock


def serve(sock, handler):
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=handler, args=(conn,), daemon=True).start()


def recv_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def reset_one(conn):
    try:
        conn.settimeout(30)
        # A TLS record: type, version (2 bytes), length (2 bytes), then the handshake.
        head = recv_exactly(conn, 5)
        if head is not None and recv_exactly(conn, struct.unpack("!H", head[3:5])[0]) is not None:
            sys.stderr.write("reset after a ClientHello\n")
        # Linger on, time-out 0: close sends a reset instead of a FIN.
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    finally:
        conn.close()


def stall_one(conn):
    # Reads (so the client's writes never block) until the client gives up and closes.
    try:
        while conn.recv(4096):
            pass
    except OSError:
        pass
    finally:
        conn.close()


def nxdomain_answer(query):
    """The answer to a DNS query: its id and question, no records, rcode 3 (NXDOMAIN); None for
    what is not a query."""
    if len(query) < 12:
        return None
    ident, flags, qdcount = struct.unpack("!HHH", query[:6])
    if flags & 0x8000 or qdcount != 1:
        return None
    at = 12
    while at < len(query) and query[at] != 0:
        at += 1 + query[at]
    end = at + 1 + 4  # the root label, then type and class
    if end > len(query):
        return None
    opcode_rd = flags & 0x7900  # opcode and RD kept from the query
    answer_flags = 0x8000 | opcode_rd | 0x0080 | 3  # QR, RA, NXDOMAIN
    return struct.pack("!HHHHHH", ident, answer_flags, 1, 0, 0, 0) + query[12:end]


def dns_tcp_one(conn):
    try:
        conn.settimeout(30)
        while True:
            head = recv_exactly(conn, 2)
            if head is None:
                return
            query = recv_exactly(conn, struct.unpack("!H", head)[0])
            if query is None:
                return
            answer = nxdomain_answer(query)
            if answer is None:
                return
            conn.sendall(struct.pack("!H", len(answer)) + answer)
    except OSError:
        pass
    finally:
        conn.close()


def dns_udp(sock):
    while True:
        query, peer = sock.recvfrom(4096)
        answer = nxdomain_answer(query)
        if answer is not None:
            sock.sendto(answer, peer)


def dns_nxdomain(addr, port, ready_file):
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((addr, port))
    tcp = listener(addr, port)
    threading.Thread(target=dns_udp, args=(udp,), daemon=True).start()
    ready(ready_file)
    serve(tcp, dns_tcp_one)


def main():
    kind = sys.argv[1] if len(sys.argv) > 1 else ""
    if kind == "sntp":
        sntp(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5])
    elif kind == "cut-openvpn":
        cut_openvpn(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    elif kind in ("tls-reset", "tls-stall"):
        sock = listener(sys.argv[2], int(sys.argv[3]))
        ready(sys.argv[4])
        serve(sock, reset_one if kind == "tls-reset" else stall_one)
    elif kind == "dns-nxdomain":
        dns_nxdomain(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    else:
        sys.exit("usage: lab_servers.py sntp|cut-openvpn|tls-reset|tls-stall|dns-nxdomain ...")


if __name__ == "__main__":
    main()
