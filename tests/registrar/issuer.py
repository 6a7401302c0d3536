#!/usr/bin/python3
"""A token issuer for the bearer tests, on loopback.

  issuer.py serve DIR        makes a test CA (DIR/ca.pem), a server certificate for 127.0.0.1
                             signed by it and an ES256 signing key (DIR/signing.pem), serves the
                             key set at https://127.0.0.1:PORT/jwks and prints "PORT n" once up
  issuer.py token DIR SUB    prints an access token (at+jwt) for SUB, signed with DIR's key
"""
import base64
import datetime
import http.server
import ipaddress
import json
import ssl
import sys
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from cryptography.x509.oid import NameOID

ISSUER, AUDIENCE, KID = "https://issuer.test", "zuv-test", "k1"


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def certificate(subject, issuer, key, signer, ca):
    now = datetime.datetime.now(datetime.timezone.utc)
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer)
         .public_key(key.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(now - datetime.timedelta(hours=1))
         .not_valid_after(now + datetime.timedelta(days=1))
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if not ca:
        b = b.add_extension(x509.SubjectAlternativeName(
            [x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
    return b.sign(signer, hashes.SHA256())


def serve(d):
    ca_key, srv_key, sig_key = (ec.generate_private_key(ec.SECP256R1()) for _ in range(3))
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "zuv test CA")])
    ca = certificate(ca_name, ca_name, ca_key, ca_key, True)
    srv = certificate(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]),
                      ca_name, srv_key, ca_key, False)
    with open(d + "/ca.pem", "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(d + "/issuer.pem", "wb") as f:
        f.write(srv.public_bytes(serialization.Encoding.PEM) + pem(srv_key))
    with open(d + "/signing.pem", "wb") as f:
        f.write(pem(sig_key))
    nums = sig_key.public_key().public_numbers()
    jwks = json.dumps({"keys": [{"kty": "EC", "crv": "P-256", "kid": KID, "use": "sig",
                                 "x": b64(nums.x.to_bytes(32, "big")),
                                 "y": b64(nums.y.to_bytes(32, "big"))}]}).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path != "/jwks":
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(jwks)))
            self.end_headers()
            self.wfile.write(jwks)
            print("GET /jwks", flush=True)

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(d + "/issuer.pem")
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    print("PORT", httpd.server_address[1], flush=True)
    httpd.serve_forever()


def token(d, sub):
    with open(d + "/signing.pem", "rb") as f:
        key = serialization.load_pem_private_key(f.read(), None)
    now = int(time.time())
    head = b64(json.dumps({"alg": "ES256", "typ": "at+jwt", "kid": KID}).encode())
    body = b64(json.dumps({"iss": ISSUER, "sub": sub, "aud": AUDIENCE, "iat": now,
                           "exp": now + 600}).encode())
    r, s = decode_dss_signature(key.sign((head + "." + body).encode(), ec.ECDSA(hashes.SHA256())))
    print(head + "." + body + "." + b64(r.to_bytes(32, "big") + s.to_bytes(32, "big")))


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(sys.argv[2])
    else:
        token(sys.argv[2], sys.argv[3])
