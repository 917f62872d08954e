#!/usr/bin/python3
"""sign_fixtures.py PROGRAM.exe OUTDIR: the files of the Authenticode check's tests.

OUTDIR receives unsigned.exe (a copy of PROGRAM.exe), signed.exe (signed with
osslsigncode by a self-signed code-signing certificate made here, common name
"KESTAMIR Testrelease"), tampered.exe (signed.exe with one byte of its code changed) and
plain.txt (not a program). Test code only.
"""

import datetime
import os
import shutil
import subprocess
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


def main(program, out):
    os.makedirs(out, exist_ok=True)
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "KESTAMIR Testrelease")])
    now = datetime.datetime.utcnow() - datetime.timedelta(days=1)
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now)
        .not_valid_after(now + datetime.timedelta(days=3650))
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CODE_SIGNING]), critical=False)
        .sign(key, hashes.SHA256())
    )
    key_path = os.path.join(out, "key.pem")
    cert_path = os.path.join(out, "cert.pem")
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    shutil.copyfile(program, os.path.join(out, "unsigned.exe"))
    signed = os.path.join(out, "signed.exe")
    if os.path.exists(signed):
        os.remove(signed)
    subprocess.run(["osslsigncode", "sign", "-certs", cert_path, "-key", key_path, "-h", "sha256",
                    "-in", program, "-out", signed], check=True, stdout=subprocess.DEVNULL)
    with open(signed, "rb") as f:
        data = bytearray(f.read())
    data[0x500] ^= 0x01  # inside the first section, which the signature's digest covers
    with open(os.path.join(out, "tampered.exe"), "wb") as f:
        f.write(data)
    with open(os.path.join(out, "plain.txt"), "w", encoding="ascii") as f:
        f.write("geen programma\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
