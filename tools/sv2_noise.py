"""secp256k1, BIP 340 signatures, BIP 324 ElligatorSwift and the Noise NX handshake of a
Stratum V2 peer, for the project's test peers. Plain Python: speed does not matter for a
handful of handshakes, and nothing here guards real funds (not constant time).

The responder is what a Template Provider needs; the initiator exists so that the tests
can drive the responder end to end without another implementation.
"""

import hashlib
import hmac
import os
import struct
import time

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.exceptions import InvalidTag

P = 2**256 - 2**32 - 977
N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
G = (0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798,
     0x483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8)
ELLSWIFT_C = 0xA2D2BA93507F1DF233770C2A797962CC61F6D15DA14ECD47D8D27AE1CD5F852

PROTOCOL_NAME = b"Noise_NX_Secp256k1+EllSwift_ChaChaPoly_SHA256"
MAC_LEN = 16
MAX_CIPHERTEXT = 65535
MAX_PLAINTEXT = MAX_CIPHERTEXT - MAC_LEN
HEADER_CIPHERTEXT = 6 + MAC_LEN
ACT1_LEN = 64
ACT2_LEN = 64 + 64 + MAC_LEN + 74 + MAC_LEN
CERT_VERSION = 0


class HandshakeError(Exception):
    pass


# --- field and group arithmetic (Jacobian coordinates; None is the point at infinity) ---

def inverse(a):
    return pow(a, P - 2, P)


def sqrt_mod(a):
    """The square root that is itself a square, or None."""
    root = pow(a, (P + 1) // 4, P)
    return root if root * root % P == a % P else None


def is_square(a):
    return sqrt_mod(a) is not None


def to_jacobian(point):
    return None if point is None else (point[0], point[1], 1)


def from_jacobian(point):
    if point is None:
        return None
    x, y, z = point
    zi = inverse(z)
    return x * zi * zi % P, y * zi * zi * zi % P


def jacobian_double(point):
    if point is None or point[1] == 0:
        return None
    x, y, z = point
    s = 4 * x * y * y % P
    m = 3 * x * x % P
    nx = (m * m - 2 * s) % P
    return nx, (m * (s - nx) - 8 * pow(y, 4, P)) % P, 2 * y * z % P


def jacobian_add(a, b):
    if a is None:
        return b
    if b is None:
        return a
    x1, y1, z1 = a
    x2, y2, z2 = b
    z1z1, z2z2 = z1 * z1 % P, z2 * z2 % P
    u1, u2 = x1 * z2z2 % P, x2 * z1z1 % P
    s1, s2 = y1 * z2 * z2z2 % P, y2 * z1 * z1z1 % P
    if u1 == u2:
        return jacobian_double(a) if s1 == s2 else None
    h, r = (u2 - u1) % P, (s2 - s1) % P
    hh = h * h % P
    hhh = h * hh % P
    nx = (r * r - hhh - 2 * u1 * hh) % P
    return nx, (r * (u1 * hh - nx) - s1 * hhh) % P, h * z1 * z2 % P


def multiply(point, scalar):
    result, addend = None, to_jacobian(point)
    scalar %= N
    while scalar:
        if scalar & 1:
            result = jacobian_add(result, addend)
        addend = jacobian_double(addend)
        scalar >>= 1
    return from_jacobian(result)


def add(a, b):
    return from_jacobian(jacobian_add(to_jacobian(a), to_jacobian(b)))


def lift_x(x):
    """The point with this x and an even y, or None when x is not on the curve."""
    if not 0 <= x < P:
        return None
    y = sqrt_mod((pow(x, 3, P) + 7) % P)
    if y is None:
        return None
    return x, y if y % 2 == 0 else P - y


def tagged_hash(tag, data):
    tag_hash = hashlib.sha256(tag.encode()).digest()
    return hashlib.sha256(tag_hash + tag_hash + data).digest()


def be32(n):
    return n.to_bytes(32, "big")


def int_be(b):
    return int.from_bytes(b, "big")


# --- BIP 340 ---

def xonly_public_key(secret):
    d = int_be(secret)
    if not 1 <= d < N:
        raise ValueError("secret key out of range")
    return be32(multiply(G, d)[0])


def schnorr_sign(message, secret, aux_rand):
    d0 = int_be(secret)
    if not 1 <= d0 < N:
        raise ValueError("secret key out of range")
    point = multiply(G, d0)
    d = d0 if point[1] % 2 == 0 else N - d0
    t = bytes(a ^ b for a, b in zip(be32(d), tagged_hash("BIP0340/aux", aux_rand)))
    k0 = int_be(tagged_hash("BIP0340/nonce", t + be32(point[0]) + message)) % N
    if k0 == 0:
        raise ValueError("nonce is zero")
    r = multiply(G, k0)
    k = k0 if r[1] % 2 == 0 else N - k0
    e = int_be(tagged_hash("BIP0340/challenge", be32(r[0]) + be32(point[0]) + message)) % N
    return be32(r[0]) + be32((k + e * d) % N)


def schnorr_verify(message, public_key, signature):
    point = lift_x(int_be(public_key))
    r, s = int_be(signature[:32]), int_be(signature[32:])
    if point is None or r >= P or s >= N or len(signature) != 64:
        return False
    e = int_be(tagged_hash("BIP0340/challenge", signature[:32] + public_key + message)) % N
    result = add(multiply(G, s), multiply(point, N - e))
    return result is not None and result[1] % 2 == 0 and result[0] == r


# --- BIP 324 ElligatorSwift ---

def xswiftec(u, t):
    u, t = u % P, t % P
    if u == 0:
        u = 1
    if t == 0:
        t = 1
    if (pow(u, 3, P) + t * t + 7) % P == 0:
        t = 2 * t % P
    x = (pow(u, 3, P) + 7 - t * t) * inverse(2 * t) % P
    y = (x + t) * inverse(ELLSWIFT_C * u) % P
    for candidate in ((u + 4 * y * y) % P, (-x * inverse(y) - u) * inverse(2) % P,
                      (x * inverse(y) - u) * inverse(2) % P):
        if lift_x(candidate) is not None:
            return candidate
    raise AssertionError("XSwiftEC always finds a curve point")


def xswiftec_inv(x, u, case):
    if case & 2 == 0:
        if lift_x((-x - u) % P) is not None:
            return None
        v = x
        s = -(pow(u, 3, P) + 7) * inverse((u * u + u * v + v * v) % P) % P
    else:
        s = (x - u) % P
        if s == 0:
            return None
        r = sqrt_mod(-s * (4 * (pow(u, 3, P) + 7) + 3 * u * u * s) % P)
        if r is None or (case & 1 and r == 0):
            return None
        v = (r * inverse(s) - u) * inverse(2) % P
    w = sqrt_mod(s)
    if w is None:
        return None
    half = inverse(2)
    low, high = u * (1 - ELLSWIFT_C) * half % P, u * (1 + ELLSWIFT_C) * half % P
    return {0: -w * (low + v), 1: w * (high + v), 4: w * (low + v), 5: -w * (high + v)}[case & 5] % P


def ellswift_encode(x, randbytes=os.urandom):
    while True:
        u = int_be(randbytes(32)) % P
        case = randbytes(1)[0] & 7
        if u == 0:
            continue
        t = xswiftec_inv(x, u, case)
        if t is not None:
            return be32(u) + be32(t)


def ellswift_decode(encoding):
    return xswiftec(int_be(encoding[:32]), int_be(encoding[32:]))


def ellswift_ecdh_xonly(theirs, secret):
    return be32(multiply(lift_x(ellswift_decode(theirs)), int_be(secret))[0])


class Keypair:
    """A secret key with its 64-byte ElligatorSwift public key."""

    def __init__(self, secret=None):
        while secret is None:
            candidate = os.urandom(32)
            if 1 <= int_be(candidate) < N:
                secret = candidate
        self.secret = secret
        self.xonly = xonly_public_key(secret)
        self.ellswift = ellswift_encode(int_be(self.xonly))


def noise_ecdh(ours, theirs_ellswift, initiator):
    shared = ellswift_ecdh_xonly(theirs_ellswift, ours.secret)
    first, second = (ours.ellswift, theirs_ellswift) if initiator else (theirs_ellswift, ours.ellswift)
    return tagged_hash("bip324_ellswift_xonly_ecdh", first + second + shared)


# --- authority key text form: base58check of [1, 0] + x-only key ---

B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def base58check_encode(payload):
    data = payload + hashlib.sha256(hashlib.sha256(payload).digest()).digest()[:4]
    n, out = int_be(data), ""
    while n:
        n, digit = divmod(n, 58)
        out = B58[digit] + out
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + out


def base58check_decode(text):
    n = 0
    for char in text:
        if char not in B58:
            raise ValueError("not base58: %r" % char)
        n = n * 58 + B58.index(char)
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    data = b"\0" * (len(text) - len(text.lstrip("1"))) + body
    payload, checksum = data[:-4], data[-4:]
    if len(data) < 4 or hashlib.sha256(hashlib.sha256(payload).digest()).digest()[:4] != checksum:
        raise ValueError("bad base58 checksum")
    return payload


def encode_authority_public_key(xonly):
    return base58check_encode(b"\x01\x00" + xonly)


def decode_authority_public_key(text):
    payload = base58check_decode(text)
    if len(payload) != 34 or payload[:2] != b"\x01\x00" or lift_x(int_be(payload[2:])) is None:
        raise ValueError("not an authority public key")
    return payload[2:]


def encode_secret_key(secret):
    return base58check_encode(secret)


def decode_secret_key(text):
    secret = base58check_decode(text)
    if len(secret) != 32 or not 1 <= int_be(secret) < N:
        raise ValueError("not a secret key")
    return secret


# --- Noise ---

def hmac_hash(key, data):
    return hmac.new(key, data, hashlib.sha256).digest()


def hkdf2(chaining_key, material):
    temp = hmac_hash(chaining_key, material)
    out1 = hmac_hash(temp, b"\x01")
    return out1, hmac_hash(temp, out1 + b"\x02")


class CipherState:
    def __init__(self, key=None):
        self.aead = ChaCha20Poly1305(key) if key else None
        self.nonce = 0

    def _nonce(self):
        return b"\0\0\0\0" + struct.pack("<Q", self.nonce)

    def encrypt(self, ad, plaintext):
        if self.aead is None:
            return plaintext
        out = self.aead.encrypt(self._nonce(), plaintext, ad)
        self.nonce += 1
        return out

    def decrypt(self, ad, ciphertext):
        if self.aead is None:
            return ciphertext
        try:
            out = self.aead.decrypt(self._nonce(), ciphertext, ad)
        except InvalidTag:
            raise HandshakeError("message authentication failed") from None
        self.nonce += 1
        return out


class SymmetricState:
    def __init__(self):
        self.h = hashlib.sha256(PROTOCOL_NAME).digest()
        self.ck = self.h
        self.h = hashlib.sha256(self.h).digest()
        self.cipher = CipherState()

    def mix_hash(self, data):
        self.h = hashlib.sha256(self.h + data).digest()

    def mix_key(self, material):
        self.ck, temp = hkdf2(self.ck, material)
        self.cipher = CipherState(temp)

    def encrypt_and_hash(self, plaintext):
        ciphertext = self.cipher.encrypt(self.h, plaintext)
        self.mix_hash(ciphertext)
        return ciphertext

    def decrypt_and_hash(self, ciphertext):
        plaintext = self.cipher.decrypt(self.h, ciphertext)
        self.mix_hash(ciphertext)
        return plaintext

    def split(self):
        k1, k2 = hkdf2(self.ck, b"")
        return CipherState(k1), CipherState(k2)


def certificate_message(version, valid_from, not_valid_after, server_xonly):
    return hashlib.sha256(struct.pack("<HII", version, valid_from, not_valid_after) + server_xonly).digest()


def sign_certificate(server_xonly, authority_secret, valid_from, not_valid_after):
    message = certificate_message(CERT_VERSION, valid_from, not_valid_after, server_xonly)
    signature = schnorr_sign(message, authority_secret, os.urandom(32))
    return struct.pack("<HII", CERT_VERSION, valid_from, not_valid_after) + signature


class Responder:
    """The server side: reads act 1, answers with act 2, then holds the transport ciphers.
    The static key is certified by the authority key for `validity` seconds from each handshake."""

    def __init__(self, static, authority_secret, validity=3600):
        self.static, self.authority_secret, self.validity = static, authority_secret, validity

    def certificate(self):
        # Signed per handshake, so a long-running server never hands out an expired one.
        now = int(time.time())
        return sign_certificate(self.static.xonly, self.authority_secret, now, now + self.validity)

    def respond(self, act1):
        if len(act1) != ACT1_LEN:
            raise HandshakeError("act 1 is %d bytes, not %d" % (len(act1), ACT1_LEN))
        state = SymmetricState()
        state.mix_hash(act1)
        state.decrypt_and_hash(b"")
        ephemeral = Keypair()
        out = ephemeral.ellswift
        state.mix_hash(ephemeral.ellswift)
        state.mix_key(noise_ecdh(ephemeral, act1, initiator=False))
        out += state.encrypt_and_hash(self.static.ellswift)
        state.mix_key(noise_ecdh(self.static, act1, initiator=False))
        out += state.encrypt_and_hash(self.certificate())
        receive, send = state.split()
        return out, Transport(send=send, receive=receive)


class Initiator:
    """The client side, verifying the server's certificate against `authority_xonly`."""

    def __init__(self, authority_xonly):
        self.authority = authority_xonly
        self.ephemeral = Keypair()
        self.state = SymmetricState()

    def act1(self):
        self.state.mix_hash(self.ephemeral.ellswift)
        self.state.encrypt_and_hash(b"")
        return self.ephemeral.ellswift

    def finish(self, act2, now=None):
        if len(act2) != ACT2_LEN:
            raise HandshakeError("act 2 is %d bytes, not %d" % (len(act2), ACT2_LEN))
        state = self.state
        remote_ephemeral = act2[:64]
        state.mix_hash(remote_ephemeral)
        state.mix_key(noise_ecdh(self.ephemeral, remote_ephemeral, initiator=True))
        remote_static = state.decrypt_and_hash(act2[64:64 + 64 + MAC_LEN])
        state.mix_key(noise_ecdh(self.ephemeral, remote_static, initiator=True))
        certificate = state.decrypt_and_hash(act2[64 + 64 + MAC_LEN:])
        self.check_certificate(certificate, be32(ellswift_decode(remote_static)), now)
        send, receive = state.split()
        return Transport(send=send, receive=receive)

    def check_certificate(self, certificate, server_xonly, now):
        version, valid_from, not_valid_after = struct.unpack("<HII", certificate[:10])
        now = int(time.time()) if now is None else now
        if not valid_from <= now <= not_valid_after:
            raise HandshakeError("certificate is not valid now")
        message = certificate_message(version, valid_from, not_valid_after, server_xonly)
        if not schnorr_verify(message, self.authority, certificate[10:]):
            raise HandshakeError("certificate signature does not verify")


class Transport:
    """Frames after the handshake: the 6-byte header and the payload encrypted separately,
    the payload in chunks of at most MAX_PLAINTEXT bytes."""

    def __init__(self, send, receive):
        self.send, self.receive = send, receive

    def seal(self, header, payload):
        out = self.send.encrypt(b"", header)
        for start in range(0, len(payload), MAX_PLAINTEXT):
            out += self.send.encrypt(b"", payload[start:start + MAX_PLAINTEXT])
        return out

    def open_header(self, ciphertext):
        return self.receive.decrypt(b"", ciphertext)

    def open_payload(self, ciphertext):
        out = b""
        for start in range(0, len(ciphertext), MAX_CIPHERTEXT):
            out += self.receive.decrypt(b"", ciphertext[start:start + MAX_CIPHERTEXT])
        return out


def payload_ciphertext_length(plaintext_length):
    full, rest = divmod(plaintext_length, MAX_PLAINTEXT)
    return full * MAX_CIPHERTEXT + (rest + MAC_LEN if rest else 0)


def main():
    """Prints a fresh authority key pair in the pool's config format."""
    keypair = Keypair()
    print("authority_public_key = \"%s\"" % encode_authority_public_key(keypair.xonly))
    print("authority_secret_key = \"%s\"" % encode_secret_key(keypair.secret))


if __name__ == "__main__":
    main()
