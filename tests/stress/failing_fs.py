#!/usr/bin/env python3
"""A FUSE file system over a directory whose reads of one file fail with
EIO on demand, as a disk with a bad sector: the test's stand-in for an I/O
error under the service.

    python3 failing_fs.py BACKING MOUNTPOINT FILE

Every call passes through to BACKING. While BACKING/.fail exists, reads of
FILE (a path under the mount, e.g. db/notes.db) beyond the byte offset
written in .fail end with EIO. Runs in the foreground until unmounted.
Needs fusepy (Debian's python3-fusepy) and root.
"""
import errno
import os
import sys

import fusepy


class Failing(fusepy.Operations):
    def __init__(self, backing, failing):
        self.backing = backing
        self.failing = "/" + failing.strip("/")

    def _path(self, path):
        return os.path.join(self.backing, path.lstrip("/"))

    def _fail_from(self):
        try:
            with open(os.path.join(self.backing, ".fail")) as f:
                return int(f.read().strip() or 0)
        except (OSError, ValueError):
            return None

    def getattr(self, path, fh=None):
        st = os.lstat(self._path(path))
        return {key: getattr(st, key) for key in ("st_atime", "st_ctime", "st_gid", "st_mode",
                                                  "st_mtime", "st_nlink", "st_size", "st_uid")}

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._path(path))

    def access(self, path, mode):
        if not os.access(self._path(path), mode):
            raise fusepy.FuseOSError(errno.EACCES)

    def mkdir(self, path, mode):
        os.mkdir(self._path(path), mode)

    def unlink(self, path):
        os.unlink(self._path(path))

    def rename(self, old, new):
        os.rename(self._path(old), self._path(new))

    def chmod(self, path, mode):
        os.chmod(self._path(path), mode)

    def chown(self, path, uid, gid):
        os.chown(self._path(path), uid, gid)

    def utimens(self, path, times=None):
        os.utime(self._path(path), times)

    def open(self, path, flags):
        return os.open(self._path(path), flags)

    def create(self, path, mode, fi=None):
        # Read and write whatever the caller asked for: the kernel reads a
        # shared mapping's pages through this descriptor too.
        return os.open(self._path(path), os.O_RDWR | os.O_CREAT, mode)

    def read(self, path, size, offset, fh):
        fail_from = self._fail_from() if path == self.failing else None
        if fail_from is not None and offset + size > fail_from:
            raise fusepy.FuseOSError(errno.EIO)
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data, offset)

    def truncate(self, path, length, fh=None):
        with open(self._path(path), "r+b") as f:
            f.truncate(length)

    def flush(self, path, fh):
        return 0

    def release(self, path, fh):
        os.close(fh)

    def fsync(self, path, datasync, fh):
        if datasync:
            os.fdatasync(fh)
        else:
            os.fsync(fh)


def main():
    backing, mountpoint, failing = sys.argv[1:4]
    fusepy.FUSE(Failing(os.path.abspath(backing), failing), mountpoint, foreground=True,
                nothreads=False, allow_other=True, attr_timeout=0, entry_timeout=0)


if __name__ == "__main__":
    main()
