#!/usr/bin/env python3
"""Counts instruction classes in the hot loop of the hashing engines.

Disassembles a binary or object file with objdump, takes each function whose
name matches a pattern, finds its hot loop (the backward jump spanning the
most instructions) and counts what is in it: additions, logic, rotates and
shifts, shuffles, SHA instructions, broadcasts, moves, and which of them touch
memory or the stack. Also shows the loop's size in bytes (past the 32 KB
instruction cache, decoding bounds the speed) and the loops nested in it,
whose bodies run more than once per pass but are counted once here. Two
builds of the same source can then be compared instruction by instruction:

    scripts/hot_loop_profile.py build/src/palvoren
    scripts/hot_loop_profile.py --function 'scan_nonces_avx512' build-gcc/src/palvoren
"""

import argparse
import collections
import re
import subprocess
import sys

# First matching prefix wins; order matters (vpbroadcast before vp...).
CLASSES = [
    ("sha", ("sha256",)),
    ("broadcast", ("vpbroadcast", "vbroadcast")),
    ("add/sub", ("vpaddd", "vpsubd", "paddd", "psubd", "add", "sub", "lea")),
    ("logic", ("vpternlog", "vpxor", "vpand", "vpor", "pxor", "pand", "por", "xor", "and", "or", "not")),
    ("rotate/shift", ("vprol", "vpror", "vpsrl", "vpsll", "psrl", "psll", "ror", "rol", "shr", "shl", "sar")),
    ("shuffle", ("vpshuf", "pshuf", "vpalignr", "palignr", "vpunpck", "punpck", "vpinsr", "pinsr",
                 "vpextr", "pextr", "vperm", "vshuf", "vinserti", "vextracti", "vpblend", "pblend")),
    ("move", ("vmovdq", "movdq", "vmovap", "movap", "vmovup", "movup", "vmovd", "movd", "vmovq", "movq",
              "mov")),
    ("compare/mask", ("vpcmp", "pcmp", "vpmin", "kmov", "kor", "cmp", "test", "vmovmsk", "movmsk")),
    ("branch", ("j", "call", "ret")),
]

LINE = re.compile(r"^\s*([0-9a-f]+):\s+([a-z][a-z0-9.]*)\s*(.*)$")
HEADER = re.compile(r"^[0-9a-f]+ <(.*)>:$")
JUMP_TARGET = re.compile(r"^([0-9a-f]+)\b")


def classify(mnemonic):
    for name, prefixes in CLASSES:
        if mnemonic.startswith(prefixes):
            return name
    return "other"


def functions(binary, pattern):
    """Yields (name, [(address, mnemonic, operands)]) for matching functions."""
    listing = subprocess.run(["objdump", "-d", "-C", "--no-show-raw-insn", binary],
                             check=True, capture_output=True, text=True).stdout
    name, body = None, []
    for line in listing.splitlines():
        header = HEADER.match(line)
        if header:
            if name is not None and re.search(pattern, name):
                yield name, body
            name, body = header.group(1), []
            continue
        instruction = LINE.match(line)
        if instruction and name is not None:
            body.append((int(instruction.group(1), 16), instruction.group(2), instruction.group(3)))
    if name is not None and re.search(pattern, name):
        yield name, body


def hot_loop(body):
    """The instructions between the target and source of the longest backward jump."""
    index = {address: i for i, (address, _, _) in enumerate(body)}
    best = None
    for i, (address, mnemonic, operands) in enumerate(body):
        if not mnemonic.startswith("j"):
            continue
        target = JUMP_TARGET.match(operands)
        if not target:
            continue
        start = index.get(int(target.group(1), 16))
        if start is not None and start < i and (best is None or i - start > best[1] - best[0]):
            best = (start, i)
    return body[best[0]:best[1] + 1] if best else []


def inner_loops(loop):
    """(instructions, bytes) of the loops inside this one; back edges that span
    most of it are other ways round the same loop and are left out."""
    index = {address: i for i, (address, _, _) in enumerate(loop)}
    found = []
    for i, (address, mnemonic, operands) in enumerate(loop[:-1]):
        target = JUMP_TARGET.match(operands) if mnemonic.startswith("j") else None
        start = index.get(int(target.group(1), 16)) if target else None
        if start is not None and start < i and 2 * (i - start) < len(loop):
            found.append((i - start + 1, address - loop[start][0]))
    return found


def profile(loop):
    counts = collections.Counter()
    for _, mnemonic, operands in loop:
        counts[classify(mnemonic)] += 1
        memory = "(" in operands
        stack = "(%rsp" in operands or "(%rbp" in operands
        if memory and classify(mnemonic) == "move":
            counts["  moves to/from stack" if stack else "  moves to/from other memory"] += 1
        elif memory:
            counts["  operations with a memory operand"] += 1
        if "{1to" in operands:
            counts["  embedded broadcasts"] += 1
    return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary", help="executable or object file")
    parser.add_argument("--function", default=r"^scan_nonces_\w+\(|scan_lanes<",
                        help="regular expression for the function names (default: the engines' scan functions)")
    arguments = parser.parse_args()
    found = False
    for name, body in functions(arguments.binary, arguments.function):
        found = True
        loop = hot_loop(body)
        if not loop:
            continue
        size = loop[-1][0] - loop[0][0]
        print(f"{name}: hot loop of {len(loop)} instructions, about {size} bytes")
        for count, size in inner_loops(loop):
            print(f"  nested loop of {count} instructions, about {size} bytes")
        for key, count in sorted(profile(loop).items(), key=lambda item: (item[0].startswith(" "), item[0])):
            print(f"  {key:<38} {count:6}")
    if not found:
        sys.exit(f"no function matches {arguments.function!r} in {arguments.binary}")


if __name__ == "__main__":
    main()
