#!/usr/bin/python3
"""A network drive that stops answering, as a FUSE file system for the tests.

    hanging_share.py BACKING MOUNT RELEASE

Shows the folder BACKING at MOUNT, read-only. What a name holds decides where the drive hangs,
as one gone away in the middle of a call does: opening a file whose name contains
"HAENGT-OEFFNEN", reading one with "HAENGT-LESEN", listing a folder with "HAENGT-LISTE". The
call blocks in the kernel until the file RELEASE exists, then goes on as if nothing happened;
while one is blocked, the file RELEASE.haengt exists. A file named with "FEHLER-LESEN" gives its
first MiB and then a read error (EIO), as a download that breaks off. Names are listed in sorted order. Prints
"MOUNTED" once MOUNT answers; ends (and unmounts) on SIGTERM.
"""
import ctypes
import errno
import os
import signal
import subprocess
import sys
import threading
import time

from fusepy import FUSE, FuseOSError, Operations


class HangingShare(Operations):
    def __init__(self, backing, release):
        self.backing = backing
        self.release_file = release

    def _real(self, path):
        return os.path.join(self.backing, path.lstrip("/"))

    def _hang_if(self, path, marker):
        if marker in os.path.basename(path) and not os.path.exists(self.release_file):
            open(self.release_file + ".haengt", "w").close()
            while not os.path.exists(self.release_file):
                time.sleep(0.02)

    def getattr(self, path, fh=None):
        try:
            st = os.lstat(self._real(path))
        except OSError as e:
            raise FuseOSError(e.errno)
        keys = ("st_mode", "st_nlink", "st_size", "st_uid", "st_gid", "st_atime", "st_mtime", "st_ctime")
        return {k: getattr(st, k) for k in keys}

    def readdir(self, path, fh):
        self._hang_if(path, "HAENGT-LISTE")
        return [".", ".."] + sorted(os.listdir(self._real(path)))

    def open(self, path, flags):
        if flags & (os.O_WRONLY | os.O_RDWR | os.O_APPEND | os.O_TRUNC):
            raise FuseOSError(errno.EROFS)
        self._hang_if(path, "HAENGT-OEFFNEN")
        return os.open(self._real(path), os.O_RDONLY)

    def read(self, path, size, offset, fh):
        self._hang_if(path, "HAENGT-LESEN")
        if "FEHLER-LESEN" in os.path.basename(path) and offset + size > 1 << 20:
            raise FuseOSError(errno.EIO)
        return os.pread(fh, size, offset)

    def release(self, path, fh):
        os.close(fh)
        return 0


def announce(mount):
    # The mount is there once its device differs from its parent folder's.
    parent = os.stat(os.path.dirname(os.path.abspath(mount))).st_dev
    while os.stat(mount).st_dev == parent:
        time.sleep(0.01)
    print("MOUNTED", flush=True)


def main():
    backing, mount, release = sys.argv[1:4]
    # A test killed outright takes its drive with it (PR_SET_PDEATHSIG).
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)
    threading.Thread(target=announce, args=(mount,), daemon=True).start()
    try:
        FUSE(HangingShare(backing, release), mount, foreground=True, nothreads=False, ro=True)
    finally:
        # The library does not always unmount on its way out.
        subprocess.run(["umount", "-l", mount], stderr=subprocess.DEVNULL, check=False)


if __name__ == "__main__":
    main()
