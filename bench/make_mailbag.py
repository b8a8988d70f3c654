#!/usr/bin/env python3
"""Writes a deterministic mailbag of COUNT records (default 14169, the most a
run accepts) into DIR: MAILAIDX.JOV and SUMMARYA.JOV.

Usage: make_mailbag.py DIR [COUNT] [SHAPE]

COUNT is a whole number from 1 to 65535. SHAPE is "mixed" (the default: a
dozen areas, about four messages a thread) or one of the shapes that try to
defeat a sort: "scattered" (threads that differ only in a few scattered
columns), "alike" (every record the same),
"one-thread", "serial" ("Part N of ..." subjects under AREA_00N leads),
"distinct" (every subject another), "sorted" and "reversed"."""
import os
import random
import struct
import sys

LEADS = ["GENERAL", "LINUX", "C_ECHO", "Fidonews", "HAM_RADIO", "OS2", "DOS_HELP",
         "PASCAL", "TUB", "WINDOWS", "NET_DEV", "ASTRONOMY"]
WORDS = ["modem", "speed", "question", "help", "new", "BBS", "software", "upgrade", "problem",
         "with", "the", "my", "for", "sale", "wanted", "about", "Linux", "kernel", "driver",
         "print", "disk", "error", "file", "transfer", "zmodem", "packet", "mail", "reader"]
NAMES = ["Jan de Vries", "Mary Smith", "Bob Jones", "Sysop", "Ann Lee", "Karl Meyer",
         "Pat O'Brien", "Li Wei", "Tom Baker", "Sue Carter", "Dave Miller", "Olga Ivanova"]


PREAMBLE = (b"Offline mail packet from The Hub BBS\r\n"
            b"Created 2026-12-20 for Jan de Vries\r\n\r\n"
            b"Messages that you selected for download:\r\n"
            b"-----------------------------------------\r\n")


def mixed(rng, count):
    threads = []
    for _ in range(max(1, count // 4)):
        words = rng.sample(WORDS, rng.randint(2, 5))
        threads.append((rng.choice(LEADS), " ".join(words).capitalize()[:25]))
    messages = []
    for number in range(1, count + 1):
        lead, subject = rng.choice(threads)
        if rng.random() < 0.5:
            subject = ("Re: " + subject)[:25]
        if rng.random() < 0.2:
            subject = subject.upper()
        messages.append((number, lead, subject))
    rng.shuffle(messages)
    return messages


def hostile(rng, count, shape):
    messages = []
    for i in range(count):
        number, lead, subject = i % 65536, "GENERAL", "Same subject"
        if shape == "scattered":
            # Only lead column 7 and subject columns 5, 13 and 21 differ.
            c = [chr(ord("a") + (i >> (5 * k)) % 26) for k in range(4)]
            lead = "AREA___" + c[0] + "__"
            subject = "xxxxx%sxxxxxxx%sxxxxxxx%sxxx" % (c[1], c[2], c[3])
        elif shape == "alike":
            number = 42
        elif shape == "serial":
            lead = "AREA_%03d" % (i % 7)
            subject = "Part %d of the serial" % (i // 7)
        elif shape in ("distinct", "sorted", "reversed"):
            subject = "Subject %06d" % rng.getrandbits(19) if shape == "distinct" else \
                "Subject %06d" % i
        messages.append((number, lead, subject))
    if shape == "reversed":
        messages.reverse()
    return messages


SHAPES = ["mixed", "scattered", "alike", "one-thread", "serial", "distinct", "sorted", "reversed"]
USAGE = "usage: make_mailbag.py DIR [COUNT] [SHAPE]   (COUNT from 1 to 65535; SHAPE one of %s)" % (
    ", ".join(SHAPES))


def arguments(argv):
    """The directory, count and shape that |argv| gives; prints the usage and
    ends with status 2 where it gives none that will do."""
    if argv[1:2] in (["-h"], ["--help"]):
        print(__doc__.rstrip())
        sys.exit(0)
    directory = argv[1] if len(argv) > 1 else ""
    count = argv[2] if len(argv) > 2 else "14169"
    shape = argv[3] if len(argv) > 3 else "mixed"
    if (len(argv) < 2 or len(argv) > 4 or directory.startswith("-") or
            not os.path.isdir(directory) or not count.isdigit() or
            not 1 <= int(count) <= 65535 or shape not in SHAPES):
        print(USAGE, file=sys.stderr)
        sys.exit(2)
    return directory, int(count), shape


def main():
    directory, count, shape = arguments(sys.argv)
    rng = random.Random(1)
    messages = mixed(rng, count) if shape == "mixed" else hostile(rng, count, shape)
    lines, index = [], []
    for number, lead, subject in messages:
        lines.append(b"%-5d %-10s From: %-22s Subj: %s\r\n" % (
            number, lead.encode(), rng.choice(NAMES).encode(), subject.encode()))
        index.append(struct.pack("<IHHI", number * 1000, 0, 0, rng.getrandbits(32)))
    with open(os.path.join(directory, "SUMMARYA.JOV"), "wb") as f:
        f.write(PREAMBLE + b"".join(lines) + b"\r\nEnd of packet\r\n")
    with open(os.path.join(directory, "MAILAIDX.JOV"), "wb") as f:
        f.write(b"".join(index))


if __name__ == "__main__":
    main()
