#!/usr/bin/env python3
"""Prints the phone envelope of the vector test (phone-sync's
PhoneEnvelope.MatchesThePythonMaking) from fixed inputs, made with
python3-cryptography, so the C++ maker is checked against a third one."""
import base64
import json

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import serialization


def raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def b64(data):
    return base64.b64encode(data).decode()


recipient_secret = bytes(range(1, 33))
ephemeral_secret = bytes(range(101, 133))
payload_key = bytes(range(201, 233))
payload_nonce = bytes(range(11, 23))
wrap_nonce = bytes(range(31, 43))
payload = b"live captions\n"

recipient = X25519PrivateKey.from_private_bytes(recipient_secret)
ephemeral = X25519PrivateKey.from_private_bytes(ephemeral_secret)
recipient_pub = raw_public(recipient)
ephemeral_pub = raw_public(ephemeral)
shared = ephemeral.exchange(recipient.public_key())
kek = HKDF(algorithm=hashes.SHA256(), length=32, salt=b"tamsu-envelope-v2",
           info=b"x25519-wrap" + ephemeral_pub + recipient_pub).derive(shared)
print(json.dumps({
    "recipient_pub_b64": b64(recipient_pub),
    "ephemeral_pub_b64": b64(ephemeral_pub),
    "wrapped_b64": b64(AESGCM(kek).encrypt(wrap_nonce, payload_key, None)),
    "ciphertext_b64": b64(AESGCM(payload_key).encrypt(payload_nonce, payload, None)),
}, indent=2))
