"""Upgrade images for the desktop test, byte for byte as tests/support/test_images.h builds them.

usb_image() is a USB-controller (FX3) boot image: "CY", control byte 0, type 0xB0, one section in
system RAM holding the filler and the "key-TAG:VERSION build STAMP GCC: ..." info text, the entry
section and the checksum. with_trailer() appends the 16-byte trailer that meadow and rw820c check.
fpga_bitstream() is a pattern without long runs of 0xFF that starts with a sync word.
"""

import struct
import zlib

TRAILER_MAGIC = 0x4848485A  # "ZHHH"
_HEAD = 12  # header and the first section's head
_TAIL = 12  # entry section and checksum


def info_text(tag, version="V2.0.6800", stamp="2024-12-25 10:01:06", spaces=1, tail=" GCC: (GNU) 12.2.0"):
    """The info text the image check accepts: tag ':' version ' build' spaces stamp tail."""
    return tag + ":" + version + " build" + " " * spaces + stamp + tail


def card_version(tag, version="V2.0.6800", stamp="2024-12-25 10:01:06"):
    """What a card running the image reports: the tag, the version and its build stamp."""
    return tag + ":" + version + " build " + stamp


def filler_byte(i, seed):
    """Filler without the letter 'k' or a zero byte: it never starts a "key-" text nor ends one."""
    b = (i * 131 + seed * 7 + (i >> 8) * 17) & 0xFF
    return 0x5A if b in (ord("k"), 0) else b


def usb_image(tag, version="V2.0.6800", stamp="2024-12-25 10:01:06", size=4096, info_offset=0x400, fill_seed=0x31):
    body = b"key-" + info_text(tag, version, stamp).encode("ascii") + b"\0"
    total = max(size, info_offset + len(body) + 16 + _TAIL)
    img = bytearray(filler_byte(i, fill_seed) for i in range(total))
    img[info_offset:info_offset + len(body)] = body
    words = (total - _HEAD - _TAIL) // 4
    img[0:_HEAD] = b"CY\x00\xB0" + struct.pack("<II", words, 0x40000000)
    checksum = sum(struct.unpack_from("<%dI" % words, img, _HEAD)) & 0xFFFFFFFF
    end = _HEAD + 4 * words
    img[end:end + _TAIL] = struct.pack("<III", 0, 0x40000000, checksum)
    return bytes(img)


def crc32_register(data, crc=0xFFFFFFFF):
    """The card's CRC register: reflected 0xEDB88320, preset all ones, no final inversion."""
    return zlib.crc32(data, crc ^ 0xFFFFFFFF) ^ 0xFFFFFFFF


def with_trailer(img):
    """The image, then "ZHHH", four bytes not examined, the total length and the CRC word that
    brings the register over the whole image to zero."""
    out = bytearray(img) + struct.pack("<III", TRAILER_MAGIC, 0x0A0B0C0D, len(img) + 16)
    out += struct.pack("<I", crc32_register(bytes(out)))
    return bytes(out)


def fpga_bitstream(size, seed=0x5D):
    b = bytearray(size)
    for i in range(size):
        v = ((i * 29) ^ (i >> 7) ^ seed) & 0xFF
        b[i] = 0x7E if v == 0xFF else v
    if size >= 4:
        b[0:4] = b"\xAA\x99\x55\x66"  # a sync-word-like start
    return bytes(b)
