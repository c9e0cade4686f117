#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are small, hand-picked inputs in each target's input format (see
the comment at the top of each target); the fuzzer grows its own corpus from
them. Run again after changing a format."""
import os
import ctypes
import ssl
import struct

# The reference xxHash library (libxxhash0), for seeds that carry a checksum.
_xxhash = ctypes.CDLL("libxxhash.so.0")
_xxhash.XXH64.restype = ctypes.c_uint64
_xxhash.XXH64.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint64]


def xxh64(data):
    return _xxhash.XXH64(data, len(data), 0)

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# fuzz_datagram: records of source byte, control byte, length (LE16), bytes.
def record(source, text, step=5, expire=False):
    if isinstance(text, str):
        text = text.encode()
    return bytes([source, (step & 0x7F) | (0x80 if expire else 0)]) + struct.pack("<H", len(text)) + text


def datagram_seeds():
    adv = '{"name":"alpha","os":"linux","port":19876}'
    probe = '{"probe":1,"name":"beta","os":"linux"}'
    write("fuzz_datagram", "advertisement", record(1, adv))
    write("fuzz_datagram", "probe", record(2, probe))
    write("fuzz_datagram", "escapes", record(3, r'{"name":"a\"b\\c\n","os":"","port":-5}'))
    write("fuzz_datagram", "blank_and_quoted", record(4, '{"name": "x","os":"linux","port":"80"}')
          + record(5, '{"name":"y","port": 42,"probe": 0}'))
    write("fuzz_datagram", "long_values", record(6, '{"name":"' + "n" * 300 + '","os":"' + "o" * 40 + '"'))
    write("fuzz_datagram", "lone_backslash", record(7, '{"name":"tail\\'))
    write("fuzz_datagram", "zero_inside", record(8, b'{"os":"linux"\x00,"name":"hidden"}'))
    write("fuzz_datagram", "duplicates", record(9, '{"name":"first","name":"second","port":1,"port":2}'))
    write("fuzz_datagram", "big_port", record(10, '{"name":"p","port":99999999999}'))
    fp = "SHA256:" + "Zm9vYmFyYmF6cXV4" * 2 + "Zm9vYmFyYmF"
    write("fuzz_datagram", "fingerprint",
          record(11, '{"name":"desk","os":"linux","port":19876,"fp":"' + fp + '"}')
          + record(11, '{"name":"desk","os":"linux","port":19876,"fp":"' + fp[:-1] + '"}')
          + record(11, '{"probe":1,"name":"desk","os":"linux"}'))
    # Fill the table with 33 addresses, refresh one, then let them expire.
    fill = b"".join(record(s, '{"name":"peer%d","port":%d}' % (s, 1000 + s), step=1) for s in range(33))
    fill += record(0, '{"name":"again"}', step=60) + record(40, '{"name":"late"}', step=1, expire=True)
    write("fuzz_datagram", "fill_and_expire", fill)
    write("fuzz_datagram", "oversized", record(11, '{"name":"big","os":"linux"' + " " * 2100 + '"port":7}'))


# fuzz_intake: a 16-bit mask of slots already taken, then the bytes a sender
# writes on the connection.
def conn(data, taken=0):
    return struct.pack("<H", taken) + data


def header(name, size=0, length=None):
    if isinstance(name, str):
        name = name.encode()
    n = len(name) if length is None else length
    return struct.pack("<I", n) + name + struct.pack("<Q", size)


def intake_seeds():
    write("fuzz_intake", "plain", conn(header("photo.jpg", 12) + b"hello world!"))
    write("fuzz_intake", "dirs", conn(header("a/b\\c.txt", 3)))
    write("fuzz_intake", "windows", conn(header("C:\\docs\\x.bin", 1 << 40)))
    write("fuzz_intake", "trailing_slash", conn(header("photos/", 1)))
    write("fuzz_intake", "zero_inside", conn(header(b"ab\x00cd/ef", 1)))
    write("fuzz_intake", "zero_first", conn(header(b"\x00name", 1)))
    write("fuzz_intake", "length_zero", conn(header(b"", 1)))
    write("fuzz_intake", "length_4096", conn(header("n" * 4096, 5)))
    write("fuzz_intake", "length_4097", conn(header("n" * 4097, 5)))
    write("fuzz_intake", "length_huge", conn(struct.pack("<I", 0xFFFFFFFF) + b"xyz"))
    write("fuzz_intake", "short_name", conn(header("abc", 0, length=10)[:9]))
    write("fuzz_intake", "short_size", conn(header("abc", 7)[:10]))
    write("fuzz_intake", "short_length", conn(b"\x05\x00"))
    write("fuzz_intake", "queue_full", conn(header("last.bin", 9), taken=0xFFFF))
    write("fuzz_intake", "gaps", conn(header("gap.txt", 1), taken=0xFF7B))
    # The receiver has an identity open: these go into the TLS handshake.
    hello = client_hello()
    write("fuzz_intake", "tls_client_hello", conn(hello))
    write("fuzz_intake", "tls_hello_cut", conn(hello[: len(hello) // 2]))
    write("fuzz_intake", "tls_hello_then_junk", conn(hello + b"\x14\x03\x03\x00\x01\x01" + b"\x17\x03\x03\x00\x10" + b"j" * 16))
    write("fuzz_intake", "tls_record_start", conn(b"\x16\x03\x01\x00\x05hello"))
    write("fuzz_intake", "plain_like_tls", conn(header("x" * 0x316, 1)))  # 16 03 00 00: plain


def client_hello():
    """The first flight of a TLS 1.3 client: one ClientHello record."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    client = ctx.wrap_bio(incoming, outgoing)
    try:
        client.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


# fuzz_stream_tail: mode, size delta, repeat, split count with the header
# length's index in its top bits, split sizes, data.
def tail(data, mode=0, delta=0, repeat=0, splits=(), header=0):
    return bytes([mode, delta & 0xFF, repeat, len(splits) | header << 5]) + bytes(splits) + data


def stream_seeds():
    write("fuzz_stream_tail", "intact", tail(b"The quick brown fox jumps over the lazy dog"))
    write("fuzz_stream_tail", "empty", tail(b""))
    write("fuzz_stream_tail", "flipped", tail(b"0123456789abcdef" * 3, mode=1))
    write("fuzz_stream_tail", "short_data", tail(b"abcdefgh" * 5, delta=3))
    write("fuzz_stream_tail", "size_below", tail(b"abcdefgh" * 5, delta=-9))
    write("fuzz_stream_tail", "cut_checksum", tail(b"abc" * 11, mode=3))
    write("fuzz_stream_tail", "raw_trailer", tail(b"abc" + struct.pack("<Q", xxh64(b"abc")), mode=2, delta=-8))
    write("fuzz_stream_tail", "splits", tail(bytes(range(200)), splits=(1, 7, 31, 32, 33, 0, 255)))
    write("fuzz_stream_tail", "beyond_chunk", tail(bytes(range(256)) * 16, repeat=0xF8, splits=(200, 3)))
    write("fuzz_stream_tail", "page_edge_header", tail(bytes(range(251)) * 4, repeat=0xF9, splits=(1, 63), header=4))
    write("fuzz_stream_tail", "longest_header", tail(b"xyz" * 100, splits=(5,), header=7))


def announcement(files, name=b"batch", device=b"laptop", total=None, count=None):
    body = b"".join(struct.pack("<I", len(n)) + n + struct.pack("<Q", s) for n, s in files)
    total = sum(s for _, s in files) if total is None else total
    count = len(files) if count is None else count
    return (struct.pack("<IQH", count, total, len(name)) + name + bytes([len(device)]) + device + body)


def announcement_seeds():
    two = announcement([(b"a/b.txt", 10), (b"c", 0)])
    write("fuzz_announcement", "whole", b"\0" + two)
    write("fuzz_announcement", "bytewise", b"\x01" + two)
    write("fuzz_announcement", "pieces_and_more", b"\x07" + two + b"trailing file stream")
    write("fuzz_announcement", "no_device", b"\0" + announcement([(b"x", 1)], device=b""))
    write("fuzz_announcement", "cut", b"\x03" + two[:-5])
    write("fuzz_announcement", "dot_dot", b"\0" + announcement([(b"a/../b", 1)]))
    write("fuzz_announcement", "absolute", b"\0" + announcement([(b"/etc/x", 1)]))
    write("fuzz_announcement", "sum_wrong", b"\0" + announcement([(b"x", 1)], total=2))
    write("fuzz_announcement", "zero_files", b"\0" + announcement([], count=0))
    write("fuzz_announcement", "too_many", b"\0" + struct.pack("<I", 65537))
    write("fuzz_announcement", "long_component", b"\x40" + announcement([(b"d/" + b"n" * 256, 1)]))
    write("fuzz_announcement", "overflow", b"\0" + announcement([(b"x", 2**64 - 1), (b"y", 1)], total=0))


if __name__ == "__main__":
    datagram_seeds()
    intake_seeds()
    stream_seeds()
    announcement_seeds()
