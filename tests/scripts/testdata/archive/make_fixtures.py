#!/usr/bin/env python3
"""Writes the hostile archives the archive package's tests extract. Run once from this
directory; its output is committed beside it."""
import io
import tarfile
import zipfile


def zip_with_symlink():
    with zipfile.ZipFile("symlink.zip", "w") as z:
        z.writestr("ok.txt", "fine")
        info = zipfile.ZipInfo("../link")
        info.external_attr = (0o120777 << 16)
        info.create_system = 3
        z.writestr(info, "/etc/passwd")


def zip_with_names():
    with zipfile.ZipFile("names.zip", "w") as z:
        z.writestr("dir/", "")
        z.writestr("a/./b//c", "c")
        z.writestr("..\\x", "x")


def tar_of(name, members):
    with tarfile.open(name, "w", format=tarfile.PAX_FORMAT) as t:
        for info, data in members:
            t.addfile(info, io.BytesIO(data) if data is not None else None)


def member(name, kind, data=None, link=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = link
    info.mode = 0o640
    if data is not None:
        info.size = len(data)
    return info, data


tar_of("symlink.tar", [member("ok.txt", tarfile.REGTYPE, b"fine"),
                       member("link", tarfile.SYMTYPE, link="/etc")])
tar_of("hardlink.tar", [member("h", tarfile.LNKTYPE, link="/etc/passwd")])
tar_of("fifo.tar", [member("p", tarfile.FIFOTYPE)])
tar_of("chardev.tar", [member("c", tarfile.CHRTYPE)])
tar_of("traversal.tar", [member("ok.txt", tarfile.REGTYPE, b"fine"),
                         member("../x", tarfile.REGTYPE, b"evil")])
tar_of("skipped_traversal.tar", [member("../x", tarfile.CONTTYPE, b"evil")])
tar_of("modes.tar", [member("d", tarfile.DIRTYPE), member("d/run.sh", tarfile.REGTYPE, b"#!/bin/sh\n")])
zip_with_symlink()
zip_with_names()
