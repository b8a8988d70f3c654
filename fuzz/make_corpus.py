#!/usr/bin/env python3
"""Writes the fuzz target's seed corpus: each seed is two bytes giving the
index file's size (low byte first), the index file, then the summary file."""
import argparse
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
PREAMBLE = b"Packet header\r\nMessages that you selected for download:\r\n----\r\n"


def line(number, lead, sender, subject, end=b"\r\n"):
    return b"%-5d %-10s From: %-22s Subj: %s" % (number, lead, sender, subject) + end


def index(count, extra=b""):
    return b"".join(struct.pack("<6sH4s", b"rec%03d" % i, i, b"\x00\n\r\x1a") for i in range(count)) + extra


def seed(name, idx, summary):
    with open(os.path.join(HERE, "corpus", name), "wb") as f:
        f.write(struct.pack("<H", len(idx)) + idx + summary)


def main():
    argparse.ArgumentParser(description=__doc__).parse_args()
    os.makedirs(os.path.join(HERE, "corpus"), exist_ok=True)
    three = line(3, b"GENERAL", b"Ann", b"Re: lunch") + line(1, b"TECH", b"Bob", b"RE: LUNCH") + \
        line(2, b"GENERAL", b"Cy", b"re: Lunch")
    seed("empty", b"", b"")
    seed("no-marker", index(2), b"just text\r\n" + three)
    seed("index-0", b"", PREAMBLE + three)
    seed("index-11", b"x" * 11, PREAMBLE + three)
    seed("index-12", index(1), PREAMBLE + three)
    seed("index-13", index(1, b"!"), PREAMBLE + three)
    seed("three", index(3), PREAMBLE + three + b"trailer\r\n")
    seed("lf-only", index(3), PREAMBLE.replace(b"\r\n", b"\n") + three.replace(b"\r\n", b"\n"))
    seed("long-lines", index(2), b"x" * 200 + b"\r\n" + PREAMBLE +
         line(1, b"A", b"B", b"s" * 26) + line(2, b"A", b"B", b"t" * 40))
    seed("ctrl-z", index(2), PREAMBLE + line(1, b"A\x1a", b"B", b"s\x1a") + line(2, b"A", b"B", b"s") + b"\x1a")
    seed("nul-bytes", index(2), PREAMBLE + line(1, b"A\x00B", b"B", b"s\x00t") + line(2, b"A", b"\x00", b"s"))
    seed("numbers", index(4), PREAMBLE + b"   42 L          From: x                      Subj: a\r\n" +
         b"+7    L\r\n" + b"00009 L          From: 1 x\r\n" + line(65535, b"L", b"y", b"a", b""))
    seed("tabs-and-high", index(3), PREAMBLE + line(5, b"L", b"x", b"tab\t  ") +
         line(6, b"L", b"x", b"\xc9t\xe9") + line(7, b"L", b"x", b"\xe9t\xe9"))


if __name__ == "__main__":
    main()
