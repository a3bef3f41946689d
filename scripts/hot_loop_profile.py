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

An AArch64 file (the aarch64 preset's build-aarch64/src/crypto/libpalvoren_crypto.a)
is read with aarch64-linux-gnu-objdump and its own instruction classes. For
the engines it knows, it also gives instructions per nonce: one pass of the
hot loop, with each rolled-rounds loop nested in it counted as often as it
runs (the kernel's rounds 32..63 of the first hash and 16..55 of the second,
eight rounds a turn: 4 and 5 turns), over the nonces a pass hashes, beside
the ideal count for that instruction set (see IDEAL_PER_NONCE). The
candidate check inside the loop, which runs about once in 2^32 nonces, is
counted once per pass, so the figure is a few instructions per pass high.

    scripts/hot_loop_profile.py build-aarch64/src/crypto/libpalvoren_crypto.a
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

# AArch64: the Advanced SIMD and scalar forms share mnemonics.
AARCH64_CLASSES = [
    ("sha", ("sha256",)),
    ("broadcast", ("dup", "ld1r")),
    ("add/sub", ("add", "sub", "neg")),
    ("logic", ("eor", "and", "orr", "orn", "bsl", "bit", "bif", "bic", "not", "mvn")),
    ("rotate/shift", ("ushr", "shl", "sli", "sri", "ror", "lsr", "lsl", "asr", "xar", "extr")),
    ("shuffle", ("rev", "ext", "ins", "zip", "uzp", "trn", "tbl")),
    ("move", ("ldr", "str", "ldp", "stp", "ldur", "stur", "ld1", "st1", "mov", "fmov", "umov")),
    ("compare/mask", ("cm", "addv", "tst", "cset", "csel", "ccmp")),
    ("branch", ("b", "cb", "tb", "ret")),
]

# Nonces one pass of an engine's hot loop hashes, and how often each loop
# nested in it runs per pass, in address order (0: the candidate check).
ENGINES = {
    "generic": (1, [4, 5, 0]),
    "avx2": (8, [4, 5, 0]),
    "avx512": (32, [4, 5, 0]),
    "neon": (8, [4, 5, 0]),
    "shani": (4, []),
    "armsha2": (3, []),
}

# The fewest instructions a nonce needs with each AArch64 engine's
# instruction set, for the work the engines do (rounds 3..63 of the first
# hash from the job's state after round 2; rounds 0..60 of the second with
# round 0 folded; the schedule words the kernel makes):
# - neon, per four-lane vector: a round is 25 (sigma0 and sigma1 three
#   rotates of ushr + sli and two eor each, ch one bsl, maj eor + bsl, six
#   adds) plus one add of K to W where W varies; a schedule word is 17. The
#   first hash: rounds 4..15 12 x 25, rounds 16..63 48 x 26, W18..W31 106
#   (most terms are job constants), W32..W63 32 x 17, round 3, the nonces
#   and the digest 12: 2210. The second: rounds 1..7 7 x 26, 8..15 8 x 25,
#   16..60 45 x 26 less the dead a-halves of rounds 57..60 (4 x 12),
#   W16..W60 45 x 17, round 0 and the word-7 test 7: 2276. 4486 over 4 lanes.
# - armsha2, per nonce: four rounds are sha256h + sha256h2 + the add of K
#   + a copy of a..d, which sha256h overwrites and sha256h2 still needs
#   (4); a schedule quad is sha256su0 + sha256su1 (2). First hash: quad 0
#   with the nonce inserted 5, padding quads 1..3 with K + W ready 9, quads
#   4..15 12 x 6, the digest 2; second: quads 0..1 8, 2..3 6, 4..14 11 x 6,
#   the last quad (e..h only, no copy) 4, word 7 out 2: 174.
# Loads of the round constants and spills are what a build adds on top.
IDEAL_PER_NONCE = {"neon": 4486 / 4, "armsha2": 174}

LINE = re.compile(r"^\s*([0-9a-f]+):\s+([a-z][a-z0-9.]*)\s*(.*)$")
HEADER = re.compile(r"^[0-9a-f]+ <(.*)>:$")
JUMP_TARGET = re.compile(r"^([0-9a-f]+)\b")


def is_aarch64(binary):
    """True for an AArch64 ELF file or an archive of them."""
    with open(binary, "rb") as f:
        head = f.read(4096)
    if head.startswith(b"!<arch>"):
        elf = head.find(b"\x7fELF")
        head = head[elf:] if elf >= 0 else b""
    return len(head) > 20 and head[:4] == b"\x7fELF" and int.from_bytes(head[18:20], "little") == 183


def classify(mnemonic, classes=CLASSES):
    for name, prefixes in classes:
        if mnemonic.startswith(prefixes):
            return name
    return "other"


def functions(binary, pattern, objdump):
    """Yields (name, [(address, mnemonic, operands)]) for matching functions."""
    listing = subprocess.run([objdump, "-d", "-C", "--no-show-raw-insn", binary],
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


# x86: j<cc> and jmp; AArch64: b, b.<cc>, cbz/cbnz, tbz/tbnz, whose target
# is the last operand.
AARCH64_JUMP = re.compile(r"^(b|b\.[a-z]+|cbn?z|tbn?z)$")
LAST_ADDRESS = re.compile(r"(?:^|,\s*)([0-9a-f]+)(?:\s+<.*>)?\s*(?://.*)?$")


def jump_target(mnemonic, operands):
    if mnemonic.startswith("j"):
        target = JUMP_TARGET.match(operands)
    elif AARCH64_JUMP.match(mnemonic):
        target = LAST_ADDRESS.search(operands)
    else:
        return None
    return int(target.group(1), 16) if target else None


def hot_loop(body):
    """The instructions between the target and source of the longest backward jump."""
    index = {address: i for i, (address, _, _) in enumerate(body)}
    best = None
    for i, (address, mnemonic, operands) in enumerate(body):
        target = jump_target(mnemonic, operands)
        if target is None:
            continue
        start = index.get(target)
        if start is not None and start < i and (best is None or i - start > best[1] - best[0]):
            best = (start, i)
    return body[best[0]:best[1] + 1] if best else []


def inner_loops(loop):
    """(instructions, bytes) of the loops inside this one; back edges that span
    most of it are other ways round the same loop and are left out."""
    index = {address: i for i, (address, _, _) in enumerate(loop)}
    found = []
    for i, (address, mnemonic, operands) in enumerate(loop[:-1]):
        target = jump_target(mnemonic, operands)
        start = index.get(target) if target is not None else None
        if start is not None and start < i and 2 * (i - start) < len(loop):
            found.append((i - start + 1, address - loop[start][0]))
    return found


def profile(loop, aarch64):
    counts = collections.Counter()
    classes = AARCH64_CLASSES if aarch64 else CLASSES
    for _, mnemonic, operands in loop:
        kind = classify(mnemonic, classes)
        counts[kind] += 1
        if aarch64:
            memory = "[" in operands
            stack = "[sp" in operands or "[x29" in operands
        else:
            memory = "(" in operands
            stack = "(%rsp" in operands or "(%rbp" in operands
        if memory and kind == "move":
            counts["  moves to/from stack" if stack else "  moves to/from other memory"] += 1
        elif memory:
            counts["  operations with a memory operand"] += 1
        if "{1to" in operands:
            counts["  embedded broadcasts"] += 1
    return counts


def engine_of(name):
    """The engine a scan function belongs to, from its name or its lane type."""
    lane_types = {"ScalarOps": "generic", "Avx2Ops": "avx2", "Avx512Ops": "avx512", "NeonOps": "neon"}
    for lane_type, engine in lane_types.items():
        if lane_type in name:
            return engine
    plain = re.match(r"scan_nonces_(\w+)\(", name)
    return plain.group(1) if plain else None


def per_nonce(name, loop, nested):
    """Instructions per nonce of one pass, or None for an engine not in ENGINES."""
    engine = engine_of(name)
    if engine not in ENGINES:
        return None
    nonces, runs = ENGINES[engine]
    if len(runs) != len(nested):
        return None
    per_pass = len(loop) + sum((run - 1) * count for (count, _), run in zip(nested, runs))
    return engine, per_pass / nonces


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary", help="executable, object file or archive")
    parser.add_argument("--function", default=r"^scan_nonces_\w+\(|scan_lanes<",
                        help="regular expression for the function names (default: the engines' scan functions)")
    parser.add_argument("--objdump", help="objdump to use (default: aarch64-linux-gnu-objdump for AArch64 "
                        "files, else objdump)")
    arguments = parser.parse_args()
    aarch64 = is_aarch64(arguments.binary)
    objdump = arguments.objdump or ("aarch64-linux-gnu-objdump" if aarch64 else "objdump")
    found = False
    for name, body in functions(arguments.binary, arguments.function, objdump):
        found = True
        loop = hot_loop(body)
        if not loop:
            continue
        size = loop[-1][0] - loop[0][0]
        print(f"{name}: hot loop of {len(loop)} instructions, about {size} bytes")
        nested = inner_loops(loop)
        for count, size in nested:
            print(f"  nested loop of {count} instructions, about {size} bytes")
        rate = per_nonce(name, loop, nested)
        if rate is None and engine_of(name) in ENGINES:
            print("  no per-nonce figure: its nested loops are not the ones this script knows")
        elif rate is not None:
            engine, instructions = rate
            ideal = IDEAL_PER_NONCE.get(engine) if aarch64 else None
            against = f" (ideal {ideal:.0f}, {instructions / ideal:.2f}x)" if ideal else ""
            print(f"  {engine}: {instructions:.0f} instructions per nonce{against}")
        for key, count in sorted(profile(loop, aarch64).items(),
                                 key=lambda item: (item[0].startswith(" "), item[0])):
            print(f"  {key:<38} {count:6}")
    if not found:
        sys.exit(f"no function matches {arguments.function!r} in {arguments.binary}")


if __name__ == "__main__":
    main()
