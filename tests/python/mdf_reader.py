"""A small reader of MDF 4 files, written from the format alone (struct and
zlib only): blocks, the group tree, data lists and DZ blocks. It is strict:
anything it does not expect in a well-formed file raises FormatError."""

import struct
import zlib


class FormatError(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise FormatError(message)


class Block:
    """One block: id, links and the data section behind them."""

    def __init__(self, data, position):
        expect(position % 8 == 0, "block at %#x is not 8-aligned" % position)
        expect(position + 24 <= len(data), "block at %#x lies beyond the end of the file" % position)
        magic, ident, _reserved, length, count = struct.unpack_from("<2s2sIQQ", data, position)
        expect(magic == b"##", "no block at %#x" % position)
        expect(24 + 8 * count <= length, "block at %#x: length too small for its links" % position)
        expect(position + length <= len(data), "block at %#x runs past the end of the file" % position)
        self.position = position
        self.id = ident.decode("ascii")
        self.length = length
        self.links = list(struct.unpack_from("<%dQ" % count, data, position + 24))
        self.data = data[position + 24 + 8 * count: position + length]

    def link(self, index):
        return self.links[index] if index < len(self.links) else 0


class Channel:
    pass


class ChannelGroup:
    pass


class DataGroup:
    pass


class MdfFile:
    def __init__(self, path, data=None):
        """The file at `path`, or the bytes `data` read from it."""
        if data is None:
            with open(path, "rb") as f:
                data = f.read()
        self.bytes = data
        expect(len(data) >= 64, "file shorter than its identification block")
        self.file_id = data[0:8]
        self.version_text = data[8:16]
        self.program = data[16:24]
        self.version = struct.unpack_from("<H", data, 28)[0]
        self.unfinalized = struct.unpack_from("<HH", data, 60)
        hd = self.block(64, "HD")
        expect(len(hd.links) == 6 and len(hd.data) == 32, "HD block of an unexpected size")
        (self.start_time_ns, self.tz_offset, self.dst_offset, self.time_flags, self.time_class,
         self.hd_flags, _r, self.start_angle, self.start_distance) = struct.unpack_from("<QhhBBBBdd", hd.data)
        self.comment = self.text(hd.link(5), ("MD", "TX"))
        self.history = []
        for fh in self.chain(hd.link(1), "FH", 0):
            time_ns, tz, dst, flags = struct.unpack_from("<QhhB", fh.data)
            self.history.append((time_ns, tz, dst, flags, self.text(fh.link(1), ("MD",))))
        self.data_groups = [self.read_data_group(dg) for dg in self.chain(hd.link(0), "DG", 0)]

    def block(self, position, expected):
        block = Block(self.bytes, position)
        expect(block.id in ((expected,) if isinstance(expected, str) else expected),
               "block at %#x is %s, expected %s" % (position, block.id, expected))
        return block

    def chain(self, first, ident, next_index):
        seen = set()
        at = first
        while at:
            expect(at not in seen, "cycle in the %s chain" % ident)
            seen.add(at)
            block = self.block(at, ident)
            yield block
            at = block.link(next_index)

    def text(self, position, kinds=("TX",)):
        if position == 0:
            return None
        block = self.block(position, kinds)
        expect(len(block.links) == 0, "text block with links")
        expect(len(block.data) >= 1 and block.data[-1] == 0, "text at %#x is not zero-terminated" % position)
        return block.data[:-1].split(b"\0")[0].decode("utf-8")

    def read_data_group(self, block):
        dg = DataGroup()
        dg.position = block.position
        dg.record_id_size = block.data[0]
        dg.data_link = block.link(2)
        dg.groups = [self.read_channel_group(cg) for cg in self.chain(block.link(1), "CG", 0)]
        return dg

    def read_channel_group(self, block):
        cg = ChannelGroup()
        cg.position = block.position
        expect(len(block.links) == 6 and len(block.data) == 32, "CG block of an unexpected size")
        (cg.record_id, cg.cycle_count, cg.flags, _sep, _res, cg.data_bytes,
         cg.inval_bytes) = struct.unpack_from("<QQHHIII", block.data)
        cg.name = self.text(block.link(2))
        cg.comment = self.text(block.link(5), ("TX", "MD"))
        cg.channels = [self.read_channel(cn) for cn in self.chain(block.link(1), "CN", 0)]
        return cg

    def read_channel(self, block):
        cn = Channel()
        cn.position = block.position
        expect(len(block.links) == 8 and len(block.data) == 72, "CN block of an unexpected size")
        (cn.type, cn.sync_type, cn.data_type, cn.bit_offset, cn.byte_offset, cn.bit_count, cn.flags,
         _inval, _precision, _res, _attachments, cn.range_min, cn.range_max) = struct.unpack_from(
            "<BBBBIIIIBBHdd", block.data)
        cn.name = self.text(block.link(2))
        cn.unit = self.text(block.link(6), ("TX", "MD"))
        cn.comment = self.text(block.link(7), ("TX", "MD"))
        cn.conversion = None
        if block.link(4):
            cc = self.block(block.link(4), "CC")
            cc_type, _prec, flags, refs, count, phy_min, phy_max = struct.unpack_from("<BBHHHdd", cc.data)
            expect(len(cc.links) == 4 + refs, "CC link count")
            expect(len(cc.data) == 24 + 8 * count, "CC length does not match its value count")
            cn.conversion = {
                "type": cc_type, "flags": flags, "min": phy_min, "max": phy_max,
                "values": list(struct.unpack_from("<%dd" % count, cc.data, 24)),
                "name": self.text(cc.link(0)), "unit": self.text(cc.link(1), ("TX", "MD")),
                "comment": self.text(cc.link(2), ("TX", "MD")),
            }
        return cn

    # -- data -------------------------------------------------------------

    def data_blocks(self, dg):
        """The data blocks of a data group in order, with the list they came from."""
        if dg.data_link == 0:
            return []
        root = self.block(dg.data_link, ("HL", "DL", "DT", "DZ"))
        if root.id in ("DT", "DZ"):
            return [root]
        if root.id == "HL":
            root = self.block(root.link(0), "DL")
        blocks = []
        offset = 0
        for dl in self.chain(root.position, "DL", 0):
            flags, count = struct.unpack_from("<B3xI", dl.data)
            expect(len(dl.links) == 1 + count, "DL at %#x: link count does not match dl_count" % dl.position)
            entries = [self.block(p, ("DT", "DZ")) for p in dl.links[1:]]
            if flags & 1:
                expect(len(dl.data) == 16, "DL with equal length of an unexpected size")
                equal = struct.unpack_from("<Q", dl.data, 8)[0]
                sizes = [self.original_length(b) for b in entries]
                expect(all(s == equal for s in sizes[:-1]), "DL blocks not of equal length")
            else:
                expect(len(dl.data) == 8 + 8 * count, "DL with offsets of an unexpected size")
                offsets = struct.unpack_from("<%dQ" % count, dl.data, 8)
                for block, start in zip(entries, offsets):
                    expect(start == offset, "DL at %#x: offset %d, expected %d" % (dl.position, start, offset))
                    offset += self.original_length(block)
            blocks.extend(entries)
        return blocks

    @staticmethod
    def original_length(block):
        if block.id == "DT":
            return len(block.data)
        return struct.unpack_from("<Q", block.data, 8)[0]

    @staticmethod
    def dz_header(block):
        org_type, zip_type, _res, parameter, org_length, length = struct.unpack_from("<2sBBIQQ", block.data)
        return org_type, zip_type, parameter, org_length, length

    def block_bytes(self, block):
        if block.id == "DT":
            return block.data
        org_type, zip_type, parameter, org_length, length = self.dz_header(block)
        expect(org_type == b"DT", "DZ block stands for %r" % org_type)
        expect(len(block.data) == 24 + length, "DZ length does not match dz_data_length")
        plain = zlib.decompress(block.data[24:])
        expect(len(plain) == org_length, "DZ block inflates to %d bytes, not %d" % (len(plain), org_length))
        if zip_type == 0:
            return plain
        expect(zip_type == 1 and parameter > 0, "unknown zip type %d" % zip_type)
        rows = org_length // parameter
        out = bytearray(plain)
        for column in range(parameter):
            out[column:rows * parameter:parameter] = plain[column * rows:(column + 1) * rows]
        return bytes(out)

    def records(self, dg):
        """The records of a data group with one channel group and no record ids."""
        expect(dg.record_id_size == 0 and len(dg.groups) == 1, "not a sorted data group")
        data = b"".join(self.block_bytes(b) for b in self.data_blocks(dg))
        length = dg.groups[0].data_bytes + dg.groups[0].inval_bytes
        expect(length > 0 and len(data) % length == 0, "data are not a whole number of records")
        return [data[i:i + length] for i in range(0, len(data), length)]


def decode(channel, record):
    """The raw value of a channel in a record (byte-aligned integers and floats)."""
    expect(channel.bit_offset == 0 and channel.bit_count % 8 == 0, "not a byte-aligned value")
    size = channel.bit_count // 8
    raw = record[channel.byte_offset:channel.byte_offset + size]
    expect(len(raw) == size, "value outside the record")
    if channel.data_type == 4:
        return struct.unpack("<" + {4: "f", 8: "d"}[size], raw)[0]
    expect(channel.data_type in (0, 2), "data type %d" % channel.data_type)
    return int.from_bytes(raw, "little", signed=channel.data_type == 2)
