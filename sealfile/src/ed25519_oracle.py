"""Ed25519 by libsodium (python3-nacl), for comparing verdicts byte for byte.

Reads lines from the file named by the first argument and prints one line
each: "sign SEED MESSAGE" gives the signature's hex, "verify KEY SIGNATURE
MESSAGE" gives 1 or 0. All fields are hex ("-" for empty).
"""
import sys

import nacl.bindings


def unhex(text):
    return b"" if text == "-" else bytes.fromhex(text)


def main():
    with open(sys.argv[1]) as cases:
        for line in cases:
            fields = line.split()
            if fields[0] == "sign":
                seed, message = unhex(fields[1]), unhex(fields[2])
                _, secret = nacl.bindings.crypto_sign_seed_keypair(seed)
                signed = nacl.bindings.crypto_sign(message, secret)
                print(signed[:64].hex())
            else:
                key, signature, message = (unhex(f) for f in fields[1:4])
                try:
                    ok = (len(signature) == 64 and len(key) == 32 and
                          nacl.bindings.crypto_sign_open(signature + message, key) == message)
                except Exception:
                    ok = False
                print(1 if ok else 0)


main()
