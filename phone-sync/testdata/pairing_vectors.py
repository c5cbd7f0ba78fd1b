#!/usr/bin/env python3
"""Known answers of the pairing key schedule, the key's text forms and the
Bluetooth hand-off derivations, computed apart from the desktop's code with
python3-cryptography: HKDF's extract and expand are written out over its
HMAC, as RFC 5869 gives them. Prints the vectors as JSON; with a path,
compares them with that file instead and exits 1 when they differ."""
import hashlib
import json
import sys

from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

EXCHANGE_SALT = b"tamsu-pair-salt1"
LINK_SALT = b"tamsu-link-salt1"
COMMITMENT_KEY_INFO = b"tamsu-ck-v2"
COMMITMENT_PREFIX = b"tamsu-commitment-v2"
TRANSCRIPT_PREFIX = b"tamsu-trans-2"
CONFIRMATION_INFO = b"tamsu-confirm-2"
SECRET_INFO = b"secret"
MAC_INFO = b"pair-mac"
PAYLOAD_INFO = b"payload-key"
SERVICE_INFO = b"service-uuid"
WAKE_INFO = b"wake-uuid"
ADDRESS_INFO = b"address-uuid"
TAG_LABEL = b"tamsu-pair-tag"
GATT_LABEL = b"tamsu-gatt-1"
CHALLENGE_LABEL = b"challenge-char"
ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


def mac(key, data):
    h = hmac.HMAC(key, hashes.SHA256())
    h.update(data)
    return h.finalize()


def extract(salt, ikm):
    return mac(salt, ikm)


def expand(prk, info, length):
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = mac(prk, block + info + bytes([counter]))
        out += block
        counter += 1
    return out[:length]


def hkdf(salt, ikm, info, length):
    return expand(extract(salt, ikm), info, length)


def le16(n):
    return n.to_bytes(2, "little")


def seq(start, n):
    return bytes((start + i) % 256 for i in range(n))


def uuid4(raw):
    b = bytearray(raw)
    b[6] = (b[6] & 0x0F) | 0x40
    b[8] = (b[8] & 0x3F) | 0x80
    h = b.hex()
    return "-".join([h[0:8], h[8:12], h[12:16], h[16:20], h[20:32]])


def x25519_public(secret):
    return X25519PrivateKey.from_private_bytes(secret).public_key().public_bytes(
        Encoding.Raw, PublicFormat.Raw)


def code(key):
    n = int.from_bytes(key, "big")
    return "".join(ALPHABET[(n >> (75 - 5 * i)) & 31] for i in range(16))


def tag(key):
    d = hashlib.sha256(TAG_LABEL + key).digest()
    ten = (d[0] << 2) | (d[1] >> 6)
    return ALPHABET[ten >> 5] + ALPHABET[ten & 31]


def cut_name(name):
    raw = name.encode()
    if len(raw) <= 255:
        return raw
    end = 255
    while end > 0 and (raw[end] & 0xC0) == 0x80:
        end -= 1
    return raw[:end]


def desktop_blob(ids, name, host, port):
    return (ids["desktop_id"] + ids["desktop_ed"] + ids["desktop_x"] + ids["desktop_fp"] +
            le16(len(name)) + name + le16(len(host)) + host + le16(port))


def vectors():
    key = seq(1, 10)
    ids = {
        "phone_id": seq(0x10, 16), "phone_ed": seq(0x20, 32), "certificate": bytes(
            (i * 7) % 256 for i in range(3000)),
        "phone_eph_secret": seq(0x40, 32), "phone_nonce": seq(0x60, 32),
        "desktop_id": seq(0x70, 16), "desktop_ed": seq(0x80, 32), "desktop_x": seq(0x90, 32),
        "desktop_fp": seq(0xA0, 32), "desktop_eph_secret": seq(0xB0, 32),
        "desktop_nonce": seq(0xD0, 32),
    }
    phone_eph = x25519_public(ids["phone_eph_secret"])
    desktop_eph = x25519_public(ids["desktop_eph_secret"])
    p = ids["phone_id"] + ids["phone_ed"] + hashlib.sha256(ids["certificate"]).digest()
    ck = hkdf(EXCHANGE_SALT, key, COMMITMENT_KEY_INFO, 32)
    cp = mac(ck, COMMITMENT_PREFIX + p + phone_eph + ids["phone_nonce"])
    d = desktop_blob(ids, b"desk", b"desk.local", 7845)
    t = (TRANSCRIPT_PREFIX + le16(len(p)) + p + le16(len(d)) + d + phone_eph + desktop_eph +
         ids["phone_nonce"] + ids["desktop_nonce"])
    z = X25519PrivateKey.from_private_bytes(ids["desktop_eph_secret"]).exchange(
        X25519PrivateKey.from_private_bytes(ids["phone_eph_secret"]).public_key())
    prk = extract(EXCHANGE_SALT, key + z)
    h = hashlib.sha256(t).digest()
    confirmation_key = expand(prk, CONFIRMATION_INFO + h, 32)
    s = expand(prk, SECRET_INFO + h, 32)
    cd = mac(confirmation_key, t)
    body = b'{"device_id":"abc","ok":true}'
    respaced = b'{"device_id": "abc", "ok": true}'
    mac_key = hkdf(LINK_SALT, s, MAC_INFO, 32)
    link_prk = extract(LINK_SALT, s)
    pair_keys = ids["desktop_ed"] + ids["phone_ed"]
    payload_key = expand(link_prk, PAYLOAD_INFO + pair_keys, 32)
    challenge = uuid4(expand(extract(GATT_LABEL, payload_key), CHALLENGE_LABEL, 16))
    c = code(key)
    inputs = {k: v.hex() for k, v in ids.items()}
    inputs["key"] = key.hex()
    inputs["body"] = body.hex()
    inputs["respaced_body"] = respaced.hex()
    return {
        "inputs": inputs,
        "phone_ephemeral": phone_eph.hex(),
        "desktop_ephemeral": desktop_eph.hex(),
        "phone_blob": p.hex(),
        "start_commitment": cp.hex(),
        "desktop_blob": d.hex(),
        "desktop_blob_long_name": desktop_blob(ids, cut_name("n" * 300), b"h", 7845).hex(),
        "desktop_blob_multibyte_cut": desktop_blob(ids, cut_name("m" * 254 + "\u00e9"), b"h",
                                                   7845).hex(),
        "desktop_blob_empty_host": desktop_blob(ids, b"desk", b"", 7845).hex(),
        "transcript": t.hex(),
        "shared_secret": z.hex(),
        "exchange_prk": prk.hex(),
        "confirmation": cd.hex(),
        "secret": s.hex(),
        "pair_mac": mac(mac_key, body).hex(),
        "pair_mac_respaced": mac(mac_key, respaced).hex(),
        "payload_key": payload_key.hex(),
        "service_uuid": uuid4(expand(link_prk, SERVICE_INFO + pair_keys, 16)),
        "wake_uuid": uuid4(expand(link_prk, WAKE_INFO + pair_keys, 16)),
        "address_uuid": uuid4(expand(link_prk, ADDRESS_INFO + pair_keys, 16)),
        "challenge_char_uuid": challenge,
        "tag": tag(key),
        "code": c,
        "key_text": "-".join(c[i:i + 4] for i in range(0, 16, 4)),
        "qr_text": "tamsu-pair:2:" + c + "@desk.local:7845",
    }


def main():
    text = json.dumps(vectors(), indent=2, sort_keys=True) + "\n"
    if len(sys.argv) > 1:
        with open(sys.argv[1], encoding="utf-8") as f:
            sys.exit(0 if f.read() == text else 1)
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
