#!/usr/bin/env python3
"""Writes a deterministic mailbag of COUNT records (default 14169, the most a
run accepts) into DIR: MAILAIDX.JOV and SUMMARYA.JOV."""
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


def main():
    directory = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 14169
    rng = random.Random(1)
    threads = []
    for _ in range(count // 4):
        words = rng.sample(WORDS, rng.randint(2, 5))
        threads.append((rng.choice(LEADS), " ".join(words).capitalize()[:25]))
    lines, index = [], []
    for number in range(1, count + 1):
        lead, subject = rng.choice(threads)
        if rng.random() < 0.5:
            subject = ("Re: " + subject)[:25]
        if rng.random() < 0.2:
            subject = subject.upper()
        lines.append(b"%-5d %-10s From: %-22s Subj: %s\r\n" % (
            number, lead.encode(), rng.choice(NAMES).encode(), subject.encode()))
        index.append(struct.pack("<IHHI", number * 1000, 0, 0, rng.getrandbits(32)))
    rng.shuffle(lines)
    preamble = (b"Offline mail packet from The Hub BBS\r\n"
                b"Created 2026-12-20 for Jan de Vries\r\n\r\n"
                b"Messages that you selected for download:\r\n"
                b"-----------------------------------------\r\n")
    with open(os.path.join(directory, "SUMMARYA.JOV"), "wb") as f:
        f.write(preamble + b"".join(lines) + b"\r\nEnd of packet\r\n")
    with open(os.path.join(directory, "MAILAIDX.JOV"), "wb") as f:
        f.write(b"".join(index))


if __name__ == "__main__":
    main()
