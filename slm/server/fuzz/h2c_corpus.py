#!/usr/bin/env python3
"""Writes the seed inputs of slm_h2c_fuzz into h2c_corpus/: client frames as
sent after the preface and the first SETTINGS. Run again after changing a
seed here."""
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "h2c_corpus")
DATA, HEADERS, RST_STREAM, SETTINGS, PING, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 8, 9
END_STREAM, ACK, END_HEADERS = 1, 1, 4


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def string(s):
    # HPACK's length with a 7-bit prefix; no Huffman coding.
    if len(s) < 127:
        return bytes([len(s)]) + s
    n, out = len(s) - 127, bytearray([127])
    while n >= 128:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out) + s


def literal(name, value, index=False):
    return bytes([0x40 if index else 0x00]) + string(name) + string(value)


def head(method, path, *extra):
    block = literal(b":method", method) + literal(b":scheme", b"http") + literal(b":path", path)
    block += literal(b":authority", b"127.0.0.1")
    for name, value in extra:
        block += literal(name, value)
    return block


def settings(*entries):
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", i, v) for i, v in entries))


def window(stream, n):
    return frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", n))


def rst(stream, code=8):
    return frame(RST_STREAM, 0, stream, struct.pack(">I", code))


SEEDS = {
    "get_early": settings() + frame(SETTINGS, ACK, 0) + frame(HEADERS, END_STREAM | END_HEADERS, 1, head(b"GET", b"/early")),
    "post_body": settings((4, 65535)) + frame(HEADERS, END_HEADERS, 1, head(b"POST", b"/echo", (b"content-type", b"text/plain")))
    + frame(DATA, 0, 1, b"hello ") + frame(DATA, END_STREAM, 1, b"world") + window(0, 4096),
    "body_too_large": frame(HEADERS, END_HEADERS, 1, head(b"POST", b"/echo")) + frame(DATA, END_STREAM, 1, b"x" * 1500),
    "trailers": frame(HEADERS, END_HEADERS, 1, head(b"POST", b"/echo")) + frame(DATA, 0, 1, b"abc")
    + frame(HEADERS, END_STREAM | END_HEADERS, 1, literal(b"x-trailer", b"t")),
    "stream_then_reset": frame(HEADERS, END_STREAM | END_HEADERS, 1, head(b"GET", b"/stream")) + rst(1)
    + frame(PING, 0, 0, b"12345678") + frame(HEADERS, END_STREAM | END_HEADERS, 3, head(b"GET", b"/stream")),
    "big_window": settings((4, 100)) + frame(HEADERS, END_STREAM | END_HEADERS, 1, head(b"GET", b"/big"))
    + window(1, 70000) + window(0, 70000),
    # One 4,000-byte header put in the table, then references to it: the
    # decoded list passes the cap within the first CONTINUATION.
    "header_bomb": frame(HEADERS, 0, 1, head(b"GET", b"/early") + literal(b"x-bomb", b"b" * 4000, True))
    + frame(CONTINUATION, 0, 1, b"\xbe" * 100) + frame(CONTINUATION, END_HEADERS, 1, b"\xbe" * 100)
    + frame(HEADERS, END_STREAM | END_HEADERS, 3, head(b"GET", b"/early")),
    # Streams opened and reset at once.
    "rapid_reset": b"".join(frame(HEADERS, END_STREAM | END_HEADERS, 2 * i + 1, head(b"GET", b"/echo")) + rst(2 * i + 1)
                            for i in range(40)),
}

if __name__ == "__main__":
    os.makedirs(HERE, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)
