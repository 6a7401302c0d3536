"""A fake FCM HTTP v1 service with its OAuth2 token endpoint, over the HTTP/2 test server.

Usage: fcm_server.py CERT KEY LOG DIR

/token checks a JWT-bearer grant: the form's grant type, the assertion's RS256 signature
under DIR/keys/<iss>.pem (the service account's public key, written by the test), its
"aud" (this server's /token URL) and its scope. What it answers depends on the issuer's
local part:
  refuse   400 with a JSON error body        down     503
  garbage  200 with a body that is no JSON   short    a token that expires in 60 s
  slow     a token after 500 ms
  other    200 with a new token "tok-N" that expires in an hour
A grant that fails a check gets 400. Logged: {"ev": "token", "check": "ok" or the failed
check, "iss": ..., "ctype": ...}.

/v1/projects/P/messages:send needs a token this server issued (else 401) and answers by the
message's registration token:
  unregistered  404 with UNREGISTERED       badtoken  400, field violation "message.token"
  badfield      400, another field          busy      503 with Retry-After: 7
  other         200
Logged: {"ev": "send", "path": ..., "auth": ..., "ctype": ..., "body": the body text}.
"""

import asyncio
import base64
import json
import os
import urllib.parse

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

import h2_server

GRANT = "urn:ietf:params:oauth:grant-type:jwt-bearer"
SCOPE = "https://www.googleapis.com/auth/firebase.messaging"
SECRET = "SECRET-IN-BODY"
issued = set()


def b64(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


def check_grant(conn, head, body):
    form = urllib.parse.parse_qs(body.decode(), strict_parsing=True)
    if form.get("grant_type") != [GRANT]:
        return "grant_type", ""
    parts = form.get("assertion", [""])[0].split(".")
    if len(parts) != 3:
        return "assertion", ""
    hdr, claims = json.loads(b64(parts[0])), json.loads(b64(parts[1]))
    iss = claims.get("iss", "")
    if hdr.get("alg") != "RS256" or hdr.get("typ") != "JWT":
        return "header", iss
    port = conn.writer.get_extra_info("sockname")[1]
    if claims.get("aud") != "https://127.0.0.1:%d/token" % port:
        return "aud", iss
    if claims.get("scope") != SCOPE:
        return "scope", iss
    if claims.get("exp", 0) - claims.get("iat", 0) != 3600:
        return "exp", iss
    name = os.path.join(h2_server.DIR, "keys", os.path.basename(iss) + ".pem")
    try:
        with open(name, "rb") as f:
            pub = serialization.load_pem_public_key(f.read())
        pub.verify(b64(parts[2]), (parts[0] + "." + parts[1]).encode(), padding.PKCS1v15(),
                   hashes.SHA256())
    except Exception:
        return "signature", iss
    return "ok", iss


async def token(conn, sid, head, body, q):
    try:
        check, iss = check_grant(conn, head, body)
    except Exception:
        check, iss = "form", ""
    h2_server.log(ev="token", check=check, iss=iss, ctype=head.get("content-type"))
    kind = iss.split("@")[0]
    if kind == "slow":
        await asyncio.sleep(0.5)
    if check != "ok":
        await conn.send(sid, 400, b'{"error":"invalid_grant"}')
    elif kind == "refuse":
        await conn.send(sid, 400, json.dumps(
            {"error": "invalid_grant", "error_description": SECRET}).encode())
    elif kind == "down":
        await conn.send(sid, 503, SECRET.encode())
    elif kind == "garbage":
        await conn.send(sid, 200, (SECRET + " is no JSON").encode())
    else:
        tok = "tok-%d" % (len(issued) + 1)
        issued.add(tok)
        ttl = 60 if kind == "short" else 3600
        await conn.send(sid, 200, json.dumps(
            {"access_token": tok, "expires_in": ttl, "token_type": "Bearer"}).encode(),
            [("content-type", "application/json")])


def fcm_error(code, status, details):
    return json.dumps({"error": {"code": code, "message": "fake", "status": status,
                                 "details": details}}).encode()


def violation(field):
    return [{"@type": "type.googleapis.com/google.rpc.BadRequest",
             "fieldViolations": [{"field": field, "description": "bad"}]}]


async def send(conn, sid, head, body, q):
    auth = head.get("authorization", "")
    h2_server.log(ev="send", path=head.get(":path"), auth=auth, ctype=head.get("content-type"),
                  body=body.decode("utf-8", "replace"))
    if not auth.startswith("Bearer ") or auth[len("Bearer "):] not in issued:
        await conn.send(sid, 401, fcm_error(401, "UNAUTHENTICATED", []))
        return
    try:
        reg = json.loads(body)["message"]["token"]
    except Exception:
        await conn.send(sid, 400, fcm_error(400, "INVALID_ARGUMENT", []))
        return
    if reg == "unregistered":
        await conn.send(sid, 404, fcm_error(404, "NOT_FOUND", [
            {"@type": "type.googleapis.com/google.firebase.fcm.v1.FcmError",
             "errorCode": "UNREGISTERED"}]))
    elif reg == "badtoken":
        await conn.send(sid, 400, fcm_error(400, "INVALID_ARGUMENT", violation("message.token")))
    elif reg == "badfield":
        await conn.send(sid, 400, fcm_error(400, "INVALID_ARGUMENT",
                                            violation("message.android.ttl")))
    elif reg == "busy":
        await conn.send(sid, 503, fcm_error(503, "UNAVAILABLE", []), [("retry-after", "7")])
    else:
        await conn.send(sid, 200, b'{"name":"projects/p/messages/1"}')


h2_server.ROUTES["/token"] = token
h2_server.ROUTES["/v1/projects/"] = send
h2_server.run()
