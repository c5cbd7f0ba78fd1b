#!/usr/bin/python3
"""Prints the Base64 `precompiled_charsmap` of a few replacements, for the
hand-written Precompiled test file (tokenizer/testdata/precompiled.json).

The map is sentencepiece's layout: the trie's size in bytes (u32 little
endian), a darts-clone double array over the keys' bytes, then the
replacements, each ended by a NUL. A node's unit holds its label (bits 0-7),
whether a key ends there (bit 8) and the XOR distance to its children's
block (bits 10-31); a key's value unit (bit 31 set) sits at the block's
label-0 place and holds the replacement's offset.

Usage: make_charsmap.py  (the replacements are listed below)
"""
import base64
import struct

# Each is what NFKC makes of it, so the format's JavaScript reference, which
# applies NFKC in place of the map, gives the same ids.
REPLACEMENTS = {
    "\uff43": "c", "\uff41": "a", "\uff54": "t", "\uff48": "h", "\uff45": "e",
    "\uff4c": "l", "\uff4f": "o",
    "\ufb01": "fi",
    "\u2460": "1", "\u2461": "2",
    "\u3000": " ", "\u00a0": " ", "\t": " ", "\n": " ",
    "e\u0301": "\u00e9",
    "\u0007": "",
}


def build(replacements):
    blob = b""
    values = {}
    for key, value in replacements.items():
        values[key.encode()] = len(blob)
        blob += value.encode() + b"\0"

    # The trie of the keys' bytes: node -> {byte: child}, and the keys' ends.
    children = [{}]
    ends = {}
    for key, offset in values.items():
        node = 0
        for byte in key:
            node = children[node].setdefault(byte, len(children))
            if node == len(children):
                children.append({})
        ends[node] = offset

    units = [0] * 256
    used = {0}
    position = {0: 0}

    def free_block(labels):
        base = 256
        while True:
            if base not in used and all((base ^ label) not in used for label in labels):
                return base
            base += 1

    order = [0]
    while order:
        node = order.pop(0)
        labels = sorted(children[node])
        if node in ends:
            labels = [0] + labels
        if not labels:
            continue
        base = free_block(labels)
        while len(units) <= (base | 0xFF):
            units.append(0)
        here = position[node]
        distance = here ^ base
        assert distance < (1 << 21)
        units[here] |= distance << 10
        if node in ends:
            units[here] |= 1 << 8
            units[base] = (1 << 31) | ends[node]
            used.add(base)
        for label in sorted(children[node]):
            child = children[node][label]
            at = base ^ label
            units[at] = label
            used.add(at)
            position[child] = at
            order.append(child)

    trie = b"".join(struct.pack("<I", unit) for unit in units)
    return base64.b64encode(struct.pack("<I", len(trie)) + trie + blob).decode()


if __name__ == "__main__":
    print(build(REPLACEMENTS))
