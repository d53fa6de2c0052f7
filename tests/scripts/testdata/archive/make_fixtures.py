#!/usr/bin/env python3
"""Writes the hostile archives the archive package's tests extract. Run once from this
directory; its output is committed beside it. The damaged_* files are not made here: they
are kept as found, mutated archives that once ended the process."""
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


def zip_from_dos():
    # Names as an MS-DOS archiver stores them, backslashes and all.
    with zipfile.ZipFile("dos_names.zip", "w") as z:
        for name in ["ok.txt", "..\\x", "C:\\x"]:
            info = zipfile.ZipInfo(name)
            info.create_system = 0
            z.writestr(info, "x")


def zip_with_unicode():
    # Python marks names beyond ASCII as UTF-8.
    with zipfile.ZipFile("unicode.zip", "w") as z:
        for name in ["caf\u00e9.txt", "\u65e5\u672c/\u8a9e.txt", "\u0395\u03bb\u03bb\u03ac\u03b4\u03b1.txt"]:
            z.writestr(name, name)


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
tar_of("unicode.tar", [member("caf\u00e9.txt", tarfile.REGTYPE, "caf\u00e9".encode()),
                       member("\u0440\u0443\u0441/\u05e2\u05d1.txt", tarfile.REGTYPE, b"r")])
tar_of("dir.tar", [member("d", tarfile.DIRTYPE)])
tar_of("contiguous.tar", [member("a.txt", tarfile.REGTYPE, b"a"),
                          member("c7.txt", tarfile.CONTTYPE, b"contiguous")])
zip_with_symlink()
zip_with_names()
zip_from_dos()
zip_with_unicode()

