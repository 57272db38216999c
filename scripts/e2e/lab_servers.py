#!/usr/bin/env python3
"""Servers of the end-to-end lab's bad networks, on loopback.

  lab_servers.py sntp ADDR PORT OFFSET_SECONDS READY_FILE
      an SNTP server whose clock is OFFSET_SECONDS ahead of this machine's (negative: behind)
  lab_servers.py cut-openvpn ADDR PORT READY_FILE
      accepts TCP and closes the connection as soon as the first frame is an OpenVPN hard reset
      from a client (what a firewall's application control does to OpenVPN)

READY_FILE appears once the socket listens.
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


def main():
    kind = sys.argv[1]
    if kind == "sntp":
        sntp(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5])
    elif kind == "cut-openvpn":
        cut_openvpn(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    else:
        sys.exit("usage: lab_servers.py sntp|cut-openvpn ...")


if __name__ == "__main__":
    main()
