#!/usr/bin/env python3
"""Writes the card game's flip sound: 70 ms of a falling, fading click at 48,000 Hz, 16-bit mono.

The build runs this (no sound tools needed), so the WAV is made, not shipped.
    make_flip_wav.py OUT.wav
"""
import math
import struct
import sys

RATE = 48000
frames = RATE * 70 // 1000
samples = []
phase = 0.0
for i in range(frames):
    t = i / RATE
    freq = 1800.0 - 14000.0 * t          # a quick downward chirp
    phase += 2 * math.pi * freq / RATE
    envelope = math.exp(-t * 60.0)
    samples.append(int(12000 * envelope * math.sin(phase)))
data = struct.pack(f"<{frames}h", *samples)
header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE"
header += b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, RATE, RATE * 2, 2, 16)
header += b"data" + struct.pack("<I", len(data))
with open(sys.argv[1], "wb") as out:
    out.write(header + data)
