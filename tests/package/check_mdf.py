#!/usr/bin/env python3
"""Independent check of an MDF 4 file written through trovex.

Reads the file with nothing but the MDF 4 block layout and zlib: walks the
header block, its data groups, channel groups and channels, follows dg_data
through the header list and the data lists to the DZ blocks, inflates and
un-transposes them, and checks that

  * every block is 8-aligned, inside the file and has the id its link expects;
  * the data lists use per-block offsets (dl_flags 0) that add up;
  * the bytes stored are cg_cycle_count whole records of the group;
  * the master channel grows strictly, and every value lies in the raw range
    its channel declares (cn_flags bit 3).

Usage: check_mdf.py FILE [--records N] [--channels N] [--blocks-min N]
Prints one summary line per channel group; exits 1 on the first fault.
"""
import argparse
import struct
import sys
import zlib


class Fault(Exception):
    pass


class File:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()

    def block(self, at, *ids):
        if at % 8 != 0 or at < 64 or at + 24 > len(self.data):
            raise Fault(f"block at {at}: not 8-aligned or outside the file ({len(self.data)} bytes)")
        magic, bid, length, links = struct.unpack_from("<2s2s4xQQ", self.data, at)
        bid = bid.decode("ascii", "replace")
        if magic != b"##" or (ids and bid not in ids):
            raise Fault(f"block at {at}: id {magic!r}{bid}, expected one of {ids}")
        if at + length > len(self.data):
            raise Fault(f"{bid} block at {at}: length {length} runs past the end of the file")
        link_values = struct.unpack_from(f"<{links}Q", self.data, at + 24)
        return bid, length, link_values, at + 24 + 8 * links

    def text(self, at):
        if at == 0:
            return None
        _, length, _, body = self.block(at, "TX", "MD")
        raw = self.data[body:at + length]
        if not raw.endswith(b"\0"):
            raise Fault(f"text block at {at} has no terminating zero")
        return raw[:-1].decode("utf-8")


VALUE_FORMATS = {(0, 1): "B", (0, 2): "H", (0, 4): "I", (0, 8): "Q",
                 (2, 1): "b", (2, 2): "h", (2, 4): "i", (2, 8): "q",
                 (4, 4): "f", (4, 8): "d"}


def channels_of(mdf, first):
    result = []
    at = first
    while at != 0:
        _, _, links, rec = mdf.block(at, "CN")
        (cn_type, sync, dtype, _bit, offset, bits, flags) = struct.unpack_from("<BBBBIII", mdf.data, rec)
        vmin, vmax = struct.unpack_from("<dd", mdf.data, rec + 24)
        conversion = None
        if links[4] != 0:
            _, _, cc_links, cc_rec = mdf.block(links[4], "CC")
            cc_type, = struct.unpack_from("<B", mdf.data, cc_rec)
            values = struct.unpack_from("<dd", mdf.data, cc_rec + 24)
            if cc_type != 1:
                raise Fault(f"channel at {at}: conversion type {cc_type}, expected 1 (linear)")
            conversion = values
        fmt = VALUE_FORMATS.get((dtype, bits // 8))
        if fmt is None or bits % 8 != 0:
            raise Fault(f"channel at {at}: data type {dtype} with {bits} bits")
        result.append({"name": mdf.text(links[2]), "unit": mdf.text(links[6]), "type": cn_type,
                       "sync": sync, "offset": offset, "format": "<" + fmt,
                       "range": (vmin, vmax) if flags & 8 else None, "conversion": conversion})
        at = links[0]
    return result


def data_blocks(mdf, at):
    """The DZ/DT blocks below dg_data, in order, with the offsets the lists give."""
    if at == 0:
        return []
    bid, _, links, rec = mdf.block(at, "HL", "DL", "DZ", "DT")
    if bid in ("DZ", "DT"):
        return [(at, 0)]
    if bid == "HL":
        flags, _zip = struct.unpack_from("<HB", mdf.data, rec)
        if flags != 0:
            raise Fault(f"header list at {at}: hl_flags {flags}, expected 0")
        at = links[0]
    blocks = []
    while at != 0:
        _, _, links, rec = mdf.block(at, "DL")
        flags, count = struct.unpack_from("<B3xI", mdf.data, rec)
        if flags != 0:
            raise Fault(f"data list at {at}: dl_flags {flags}, expected 0 (per-block offsets)")
        if count > len(links) - 1:
            raise Fault(f"data list at {at}: dl_count {count} exceeds its {len(links) - 1} links")
        offsets = struct.unpack_from(f"<{count}Q", mdf.data, rec + 8)
        blocks.extend(zip(links[1:1 + count], offsets))
        at = links[0]
    return blocks


def block_bytes(mdf, at):
    bid, length, _, rec = mdf.block(at, "DZ", "DT")
    if bid == "DT":
        return mdf.data[rec:at + length]
    org, zip_type, param, org_len, zip_len = struct.unpack_from("<2sBxIQQ", mdf.data, rec)
    if org != b"DT":
        raise Fault(f"DZ block at {at}: original block type {org!r}")
    raw = zlib.decompress(mdf.data[rec + 24:rec + 24 + zip_len])
    if len(raw) != org_len:
        raise Fault(f"DZ block at {at}: inflates to {len(raw)} bytes, dz_org_data_length {org_len}")
    if zip_type == 1:
        rows = org_len // param
        whole = rows * param
        out = bytearray(raw)
        for column in range(param):
            out[column:whole:param] = raw[column * rows:(column + 1) * rows]
        raw = bytes(out)
    elif zip_type != 0:
        raise Fault(f"DZ block at {at}: zip type {zip_type}")
    return raw


def check_group(mdf, dg_at, args):
    _, _, dg_links, dg_rec = mdf.block(dg_at, "DG")
    rec_id_size, = struct.unpack_from("<B", mdf.data, dg_rec)
    cg_at = dg_links[1]
    if cg_at == 0:
        return None
    _, _, cg_links, cg_rec = mdf.block(cg_at, "CG")
    _rid, cycles, flags, data_bytes, inval = struct.unpack_from("<QQH6xII", mdf.data, cg_rec)
    record = rec_id_size + data_bytes + (0 if flags & 1 else inval)
    channels = channels_of(mdf, cg_links[1])
    stored = bytearray()
    blocks = data_blocks(mdf, dg_links[2])
    for at, offset in blocks:
        if offset != len(stored):
            raise Fault(f"data block at {at}: list offset {offset}, {len(stored)} bytes before it")
        stored += block_bytes(mdf, at)
    if cg_links[0] != 0 and blocks:
        raise Fault(f"data group at {dg_at}: several channel groups share one record stream")
    if len(stored) != cycles * record:
        raise Fault(f"channel group at {cg_at}: {len(stored)} bytes stored, "
                    f"cg_cycle_count {cycles} x record length {record}")
    for ch in channels:
        values = [struct.unpack_from(ch["format"], stored, i * record + rec_id_size + ch["offset"])[0]
                  for i in range(cycles)]
        ch["first"] = values[:3]
        if ch["type"] == 2 and any(b <= a for a, b in zip(values, values[1:])):
            raise Fault(f"master channel {ch['name']!r} does not grow strictly")
        if ch["range"] is not None:
            low, high = ch["range"]
            bad = [v for v in values if not low <= v <= high]
            if bad:
                raise Fault(f"channel {ch['name']!r}: {len(bad)} values outside [{low}, {high}], "
                            f"e.g. {bad[0]}")
    return {"name": mdf.text(cg_links[2]), "records": cycles, "record_length": record,
            "blocks": len(blocks), "channels": channels}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("file")
    parser.add_argument("--records", type=int, help="expected records of the first group with data")
    parser.add_argument("--channels", type=int, help="expected channels of that group")
    parser.add_argument("--blocks-min", type=int, default=1, help="least number of data blocks")
    args = parser.parse_args()
    try:
        mdf = File(args.file)
        if mdf.data[:8] != b"MDF     " or len(mdf.data) < 168:
            raise Fault("no MDF identification block")
        _, _, hd_links, _ = mdf.block(64, "HD")
        groups = []
        at = hd_links[0]
        while at != 0:
            group = check_group(mdf, at, args)
            if group is not None:
                groups.append(group)
            at = mdf.block(at, "DG")[2][0]
        with_data = [g for g in groups if g["records"] != 0]
        if not with_data:
            raise Fault("no channel group with records (was SaveMDF4 called?)")
        first = with_data[0]
        if args.records is not None and first["records"] != args.records:
            raise Fault(f"{first['records']} records, expected {args.records}")
        if args.channels is not None and len(first["channels"]) != args.channels:
            raise Fault(f"{len(first['channels'])} channels, expected {args.channels}")
        if first["blocks"] < args.blocks_min:
            raise Fault(f"{first['blocks']} data blocks, expected at least {args.blocks_min}")
    except (Fault, zlib.error, struct.error, UnicodeDecodeError) as fault:
        print(f"{args.file}: {fault}", file=sys.stderr)
        return 1
    for g in groups:
        names = ", ".join(f"{c['name']} [{c['unit']}]" for c in g["channels"])
        print(f"{g['name']}: {g['records']} records of {g['record_length']} bytes in "
              f"{g['blocks']} data blocks; channels: {names}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
