#!/usr/bin/env python3
"""Prints the digest line of a hidden-games unlock word for the menu's product data.

The menu keeps only a salt, the iteration count and the PBKDF2-HMAC-SHA256 digest of the
lower-cased word, so the word itself never appears in the source or the executable.

    tools/unlock_digest.py WORD [--salt HEX] [--iterations N]
"""
import argparse
import hashlib
import os
import sys

WORD_BYTES = 7
SALT_BYTES = 16
DEFAULT_ITERATIONS = 100_000


def digest_line(word: str, salt: bytes, iterations: int) -> str:
    lowered = word.strip().encode("ascii").lower()
    digest = hashlib.pbkdf2_hmac("sha256", lowered, salt, iterations, dklen=32)
    return f"salt={salt.hex()} iterations={iterations} digest={digest.hex()}"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("word")
    parser.add_argument("--salt", help=f"{SALT_BYTES} bytes as hex; random when absent")
    parser.add_argument("--iterations", type=int, default=DEFAULT_ITERATIONS)
    args = parser.parse_args()
    word = args.word.strip()
    if len(word) != WORD_BYTES or not word.isascii() or not word.isalpha():
        print(f"unlock_digest: the word must be {WORD_BYTES} ASCII letters", file=sys.stderr)
        return 2
    if args.iterations < 1:
        print("unlock_digest: iterations must be at least 1", file=sys.stderr)
        return 2
    try:
        salt = bytes.fromhex(args.salt) if args.salt else os.urandom(SALT_BYTES)
    except ValueError:
        print("unlock_digest: the salt is not hex", file=sys.stderr)
        return 2
    if len(salt) != SALT_BYTES:
        print(f"unlock_digest: the salt must be {SALT_BYTES} bytes", file=sys.stderr)
        return 2
    print(digest_line(word, salt, args.iterations))
    return 0


if __name__ == "__main__":
    sys.exit(main())
