#!/usr/bin/env python3
"""Writes the scalper's four short tones as 16-bit mono PCM WAV files beside this script.

Run it again after changing a tone; the files are committed so a build needs no Python.
"""
import math
import os
import struct
import wave

RATE = 22050
# name: list of (frequency in Hz, milliseconds); a frequency of 0 is a pause.
TONES = {
    "entry": [(880, 90), (1320, 90)],
    "exit": [(1320, 90), (880, 110)],
    "modify": [(990, 60), (0, 40), (990, 60)],
    "alert": [(440, 180), (0, 60), (440, 180)],
}


def samples(freq, ms):
    n = int(RATE * ms / 1000)
    fade = max(1, int(RATE * 0.008))
    for i in range(n):
        if freq == 0:
            yield 0
            continue
        edge = min(1.0, i / fade, (n - 1 - i) / fade)
        yield int(0.45 * 32767 * edge * math.sin(2 * math.pi * freq * i / RATE))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for name, parts in TONES.items():
        with wave.open(os.path.join(here, name + ".wav"), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(RATE)
            data = b"".join(struct.pack("<h", s) for f, ms in parts for s in samples(f, ms))
            w.writeframes(data)


if __name__ == "__main__":
    main()
