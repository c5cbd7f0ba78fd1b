"""The sync identity's public values by python3-cryptography, for comparing.

Arguments: the certificate's DER and the X25519 secret, both in hex. Prints
one line each: the key's curve, the DNS names of the subject alternative
name (comma-separated), not before and not after (ISO 8601, UTC), whether
the basic constraints make it a CA, the Base64 SHA-256 of the public key
info, and the Base64 X25519 public key.
"""
import base64
import hashlib
import sys

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import x25519


def main():
    cert = x509.load_der_x509_certificate(bytes.fromhex(sys.argv[1]))
    key = cert.public_key()
    print(key.curve.name)
    names = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    print(",".join(names.get_values_for_type(x509.DNSName)))
    print(cert.not_valid_before.isoformat())
    print(cert.not_valid_after.isoformat())
    basic = cert.extensions.get_extension_for_class(x509.BasicConstraints).value
    print(1 if basic.ca else 0)
    spki = key.public_bytes(serialization.Encoding.DER,
                            serialization.PublicFormat.SubjectPublicKeyInfo)
    print(base64.b64encode(hashlib.sha256(spki).digest()).decode())
    secret = x25519.X25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[2]))
    public = secret.public_key().public_bytes(serialization.Encoding.Raw,
                                              serialization.PublicFormat.Raw)
    print(base64.b64encode(public).decode())


main()
