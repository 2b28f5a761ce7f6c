#!/usr/bin/python3
"""Independent judge of a ZIP archive: prints JSON describing every entry as read
by Python's zipfile, plus the raw local header fields, and the result of testzip().

usage: zipcheck.py ARCHIVE [--quick | --count]
  --quick  skip testzip(), data hashes and the re-compression check (huge archives)
  --count  print only the number of entries, the ZIP64 end records and testzip()
"""
import hashlib
import json
import struct
import sys
import zipfile
import zlib


def local_header(fp, offset):
    fp.seek(offset)
    raw = fp.read(30)
    (sig, needed, flags, method, time, date, crc, csize, usize, nlen,
     xlen) = struct.unpack("<IHHHHHIIIHH", raw)
    name = fp.read(nlen)
    extra = fp.read(xlen)
    return {
        "signature": sig, "version_needed": needed, "flags": flags,
        "method": method, "dos_time": time, "dos_date": date, "crc": crc,
        "compress_size": csize, "file_size": usize, "name_hex": name.hex(),
        "extra_hex": extra.hex(), "data_offset": offset + 30 + nlen + xlen,
    }


def zip64_records(fp):
    fp.seek(0, 2)
    fp.seek(max(0, fp.tell() - 4096))
    data = fp.read()
    return {"eocd64": data.find(b"PK\x06\x06") >= 0, "locator": data.find(b"PK\x06\x07") >= 0}


def main():
    path = sys.argv[1]
    quick = "--quick" in sys.argv[2:]
    if "--count" in sys.argv[2:]:
        with zipfile.ZipFile(path) as zf, open(path, "rb") as fp:
            out = {"count": len(zf.infolist()), "testzip": zf.testzip()}
            out.update(zip64_records(fp))
        json.dump(out, sys.stdout)
        return
    out = {"entries": []}
    with zipfile.ZipFile(path) as zf, open(path, "rb") as fp:
        out["comment"] = zf.comment.decode("latin-1")
        for info in zf.infolist():
            raw_name = info.orig_filename.encode(
                "utf-8" if info.flag_bits & 0x800 else "cp437")
            entry = {
                "name": info.orig_filename,
                "name_hex": raw_name.hex(),
                "flags": info.flag_bits,
                "version_needed": info.extract_version,
                "version_made": info.create_version,
                "made_system": info.create_system,
                "method": info.compress_type,
                "crc": info.CRC,
                "compress_size": info.compress_size,
                "file_size": info.file_size,
                "date_time": list(info.date_time),
                "extra_hex": info.extra.hex(),
                "comment_len": len(info.comment),
                "external_attr": info.external_attr,
                "header_offset": info.header_offset,
                "local": local_header(fp, info.header_offset),
            }
            if not quick:
                with zf.open(info) as f:
                    data = f.read()
                entry["sha256"] = hashlib.sha256(data).hexdigest()
                if info.compress_type == zipfile.ZIP_DEFLATED:
                    # One complete raw Deflate stream that fills the entry exactly:
                    # nothing after its final block, however it was joined.
                    fp.seek(entry["local"]["data_offset"])
                    stored = fp.read(info.compress_size)
                    d = zlib.decompressobj(-15)
                    whole = d.decompress(stored) + d.flush()
                    entry["deflate_whole"] = d.eof and not d.unused_data and whole == data
            out["entries"].append(entry)
        out.update(zip64_records(fp))
        out["testzip"] = None if quick else zf.testzip()
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
