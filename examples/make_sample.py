#!/usr/bin/env python3
"""Writes the sample mailbag beside this script, in sample/: MAILAIDX.JOV and
SUMMARYA.JOV, a few hundred messages in several areas, with threads whose
subjects differ in case, in the order a mail door would have packed them."""
import argparse
import os
import random
import struct

AREAS = ["GENERAL", "LINUX", "HAM_RADIO", "C_ECHO", "FIDONEWS", "FOR_SALE"]
SUBJECTS = {
    "GENERAL": ["Welcome new users", "Christmas party", "BBS downtime Sunday", "Favourite editors"],
    "LINUX": ["Kernel 1.2 released", "Slackware install", "Modem under Linux", "X11 on a 386"],
    "HAM_RADIO": ["Field day results", "2m repeater down", "Antenna tuner plans"],
    "C_ECHO": ["Pointers to pointers", "Borland vs Watcom", "qsort is slow"],
    "FIDONEWS": ["Nodelist changes", "Zone 2 news"],
    "FOR_SALE": ["US Robotics 28.8", "386DX-40 board", "Wanted: 1.2M drive"],
}
NAMES = ["Jan de Vries", "Mary Smith", "Bob Jones", "Ann Lee", "Karl Meyer", "Li Wei",
         "Sue Carter", "Tom Baker", "Sysop"]


def variant(rng, subject):
    """A reply's subject: Re: in one of its spellings, sometimes shouted."""
    reply = rng.choice(["Re: ", "RE: ", "re: "]) + subject
    return reply.upper() if rng.random() < 0.15 else reply


def main():
    argparse.ArgumentParser(description=__doc__).parse_args()
    rng = random.Random(1995)
    here = os.path.dirname(os.path.abspath(__file__))
    os.makedirs(os.path.join(here, "sample"), exist_ok=True)
    messages = []
    number = 100
    for area in AREAS:
        for subject in SUBJECTS[area]:
            for reply in range(rng.randint(3, 22)):
                number += rng.randint(1, 3)
                text = subject if reply == 0 else variant(rng, subject)
                messages.append((number, area, rng.choice(NAMES), text[:25]))
    rng.shuffle(messages)
    lines = [b"%-5d %-10s From: %-22s Subj: %s\r\n" % (n, a.encode(), f.encode(), s.encode())
             for n, a, f, s in messages]
    index = [struct.pack("<IHHI", 512 * n, 0, 0, 0x4A4F5600 + i) for i, (n, _, _, _) in
             enumerate(messages)]
    preamble = (b"The Hub BBS - offline mail packet for Jan de Vries\r\n"
                b"Packed 1995-12-20 21:14 by the mail door\r\n"
                b"\r\n"
                b"Messages that you selected for download:\r\n"
                b"Number Area       From                         Subject\r\n")
    trailer = b"\r\n%d messages in %d areas. Goodbye!\r\n\x1a" % (len(messages), len(AREAS))
    with open(os.path.join(here, "sample", "SUMMARYA.JOV"), "wb") as f:
        f.write(preamble + b"".join(lines) + trailer)
    with open(os.path.join(here, "sample", "MAILAIDX.JOV"), "wb") as f:
        f.write(b"".join(index))
    print("%d messages" % len(messages))


if __name__ == "__main__":
    main()
