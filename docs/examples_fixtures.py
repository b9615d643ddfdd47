"""The fixed ids of a recording run, the throw-away session tokens only its devserver accepts,
and the error that ends a run."""

import base64
import json

TIMEOUT = 20.0
DEVICE_ID = "123e4567-e89b-12d3-a456-426614174000"
PROJECT_ID = "0f8fad5b-d9cb-469f-a165-70867728950e"
MIB = 1024 * 1024


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def test_token(sub, signature):
    """A JWT-shaped token that only the devserver of this run accepts (never verified)."""
    header = b64url(json.dumps({"alg": "HS256"}, separators=(",", ":")).encode())
    payload = b64url(json.dumps({"exp": 1900000000, "sub": sub}, separators=(",", ":")).encode())
    return header + "." + payload + "." + b64url(signature.encode())


TOKEN = test_token("user-7", "devserver-only")
WRONG_TOKEN = test_token("user-7", "not-the-devserver-token")
OTHER_USER_TOKEN = test_token("user-8", "devserver-only")
REFRESH = "devserver-refresh-token"
SECRETS = [TOKEN, WRONG_TOKEN, OTHER_USER_TOKEN, REFRESH]


class Failure(Exception):
    pass
