#!/usr/bin/env python3
"""One SNTP (version 4) query: ntp_query.py HOST [PORT [TIMEOUT]]. Prints the stratum and the
clock offset in seconds; exits 1 when no valid answer came within TIMEOUT seconds (default 2)."""
import socket
import struct
import sys
import time

NTP_EPOCH = 2208988800


def ntp_time(raw):
    sec, frac = struct.unpack(">II", raw)
    return sec - NTP_EPOCH + frac / 2**32


def main():
    host = sys.argv[1]
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 123
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(float(sys.argv[3]) if len(sys.argv) > 3 else 2)
    request = bytearray(48)
    request[0] = (4 << 3) | 3  # version 4, client
    t1 = time.time()
    request[40:48] = struct.pack(">II", int(t1) + NTP_EPOCH, int((t1 % 1) * 2**32))
    try:
        s.sendto(request, (host, port))
        answer, _ = s.recvfrom(512)
    except OSError as e:
        print("no answer: %s" % e)
        return 1
    t4 = time.time()
    if len(answer) < 48 or answer[0] & 7 != 4 or answer[1] == 0:
        print("bad answer")
        return 1
    t2, t3 = ntp_time(answer[32:40]), ntp_time(answer[40:48])
    print("stratum %d offset %.6f" % (answer[1], ((t2 - t1) + (t3 - t4)) / 2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
