#!/usr/bin/env python3
"""Writes a zip whose bytes depend only on the files' paths and contents.

    deterministic-zip.py OUT.zip FOLDER EPOCH

Every file below FOLDER, in byte order of its path, with the time EPOCH (seconds since 1970,
UTC; a zip cannot hold a time before 1980), no extra fields, permissions rw-r--r-- (rwxr-xr-x for
.exe files) and maximum deflate compression. No entries for folders: unpacking makes them.
"""
import os
import sys
import time
import zipfile


def main() -> int:
    out, folder, epoch = sys.argv[1], sys.argv[2], int(sys.argv[3])
    when = time.gmtime(max(epoch, 315532800))[:6]
    paths = []
    for top, _, files in os.walk(folder):
        for f in files:
            paths.append(os.path.relpath(os.path.join(top, f), folder).replace(os.sep, "/"))
    with zipfile.ZipFile(out, "w") as z:
        for path in sorted(paths, key=lambda p: p.encode()):
            info = zipfile.ZipInfo(path, date_time=when)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3
            mode = 0o755 if path.endswith(".exe") else 0o644
            info.external_attr = (0o100000 | mode) << 16
            with open(os.path.join(folder, path), "rb") as f:
                z.writestr(info, f.read(), compresslevel=9)
    return 0


if __name__ == "__main__":
    sys.exit(main())
