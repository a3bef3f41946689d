"""tools/sv2_noise.py against the BIP 324 and BIP 340 vectors, and its handshake end to end."""

import csv
import os
import sys
import time
import unittest

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VECTORS = os.path.join(os.path.dirname(os.path.dirname(TOOLS)), "shared", "sv2", "vectors")

sys.path.insert(0, TOOLS)
import sv2_noise  # noqa: E402


def rows(name):
    with open(os.path.join(VECTORS, name)) as table:
        return list(csv.DictReader(table))


@unittest.skipUnless(os.path.isdir(VECTORS), "no vectors at " + VECTORS)
class Vectors(unittest.TestCase):
    def test_ellswift_decoding(self):
        for row in rows("ellswift_decode_test_vectors.csv"):
            with self.subTest(row["comment"]):
                x = sv2_noise.ellswift_decode(bytes.fromhex(row["ellswift"]))
                self.assertEqual(sv2_noise.be32(x).hex(), row["x"])

    def test_xswiftec_inverse_in_every_case(self):
        for row in rows("xswiftec_inv_test_vectors.csv"):
            u, x = int(row["u"], 16), int(row["x"], 16)
            for case in range(8):
                with self.subTest(u=row["u"], case=case):
                    t = sv2_noise.xswiftec_inv(x, u, case)
                    self.assertEqual("" if t is None else "%064x" % t, row["case%d_t" % case])

    def test_encoding_decodes_back_to_the_key(self):
        keys = sv2_noise.Keypair()
        self.assertEqual(sv2_noise.be32(sv2_noise.ellswift_decode(keys.ellswift)), keys.xonly)

    def test_xonly_ecdh_and_the_shared_secret_by_role(self):
        for row in rows("packet_encoding_test_vectors.csv"):
            with self.subTest(index=row["in_idx"]):
                ours = sv2_noise.Keypair.__new__(sv2_noise.Keypair)
                ours.secret, ours.ellswift = bytes.fromhex(row["in_priv_ours"]), bytes.fromhex(row["in_ellswift_ours"])
                theirs = bytes.fromhex(row["in_ellswift_theirs"])
                self.assertEqual(sv2_noise.ellswift_ecdh_xonly(theirs, ours.secret).hex(), row["mid_x_shared"])
                secret = sv2_noise.noise_ecdh(ours, theirs, initiator=row["in_initiating"] == "1")
                self.assertEqual(secret.hex(), row["mid_shared_secret"])

    def test_bip340_signing_and_verification(self):
        for row in rows("test-vectors.csv"):
            with self.subTest(index=row["index"], comment=row["comment"]):
                message, signature = bytes.fromhex(row["message"]), bytes.fromhex(row["signature"])
                public_key = bytes.fromhex(row["public key"])
                expected = row["verification result"] == "TRUE"
                self.assertEqual(sv2_noise.schnorr_verify(message, public_key, signature), expected)
                if row["secret key"]:
                    secret = bytes.fromhex(row["secret key"])
                    self.assertEqual(sv2_noise.xonly_public_key(secret), public_key)
                    self.assertEqual(sv2_noise.schnorr_sign(message, secret, bytes.fromhex(row["aux_rand"])),
                                     signature)


class AuthorityKeyText(unittest.TestCase):
    KEY = bytes([118, 99, 112, 0, 151, 156, 28, 17, 175, 12, 48, 11, 205, 140, 127, 228, 134, 16, 252, 233,
                 185, 193, 30, 61, 174, 227, 90, 224, 176, 138, 116, 85])
    TEXT = "9bXiEd8boQVhq7WddEcERUL5tyyJVFYdU8th3HfbNXK3Yw6GRXh"

    def test_known_key_both_ways(self):
        self.assertEqual(sv2_noise.encode_authority_public_key(self.KEY), self.TEXT)
        self.assertEqual(sv2_noise.decode_authority_public_key(self.TEXT), self.KEY)

    def test_bad_texts_are_refused(self):
        cases = {
            "checksum": self.TEXT[:-1] + ("i" if self.TEXT[-1] != "i" else "j"),
            "not base58": self.TEXT[:10] + "0" + self.TEXT[11:],
            "wrong version": sv2_noise.base58check_encode(b"\x02\x00" + self.KEY),
            "short": sv2_noise.base58check_encode(b"\x01\x00" + self.KEY[:31]),
            "not on the curve": sv2_noise.base58check_encode(b"\x01\x00" + bytes(31) + b"\x05"),
        }
        for name, text in cases.items():
            with self.subTest(name):
                with self.assertRaises(ValueError):
                    sv2_noise.decode_authority_public_key(text)

    def test_secret_key_round_trip(self):
        secret = sv2_noise.Keypair().secret
        self.assertEqual(sv2_noise.decode_secret_key(sv2_noise.encode_secret_key(secret)), secret)
        with self.assertRaises(ValueError):
            sv2_noise.decode_secret_key(sv2_noise.encode_secret_key(bytes(32)))


class Handshake(unittest.TestCase):
    def setUp(self):
        self.authority = sv2_noise.Keypair()
        self.responder = sv2_noise.Responder(sv2_noise.Keypair(), self.authority.secret, validity=60)

    def connect(self, authority_xonly, now=None, tamper=None):
        initiator = sv2_noise.Initiator(authority_xonly)
        act2, server = self.responder.respond(initiator.act1())
        if tamper is not None:
            act2 = bytearray(act2)
            act2[tamper] ^= 1
            act2 = bytes(act2)
        return initiator.finish(act2, now), server

    def test_frames_cross_both_ways_including_multi_chunk_payloads(self):
        client, server = self.connect(self.authority.xonly)
        for size in (0, 1, sv2_noise.MAX_PLAINTEXT, sv2_noise.MAX_PLAINTEXT + 1, 3 * sv2_noise.MAX_PLAINTEXT + 7):
            with self.subTest(size=size):
                payload = os.urandom(size)
                for sender, receiver in ((client, server), (server, client)):
                    sealed = sender.seal(b"HEADER", payload)
                    header, body = sealed[:sv2_noise.HEADER_CIPHERTEXT], sealed[sv2_noise.HEADER_CIPHERTEXT:]
                    self.assertEqual(len(body), sv2_noise.payload_ciphertext_length(size))
                    self.assertEqual(receiver.open_header(header), b"HEADER")
                    self.assertEqual(receiver.open_payload(body), payload)

    def test_wrong_authority_is_refused(self):
        with self.assertRaisesRegex(sv2_noise.HandshakeError, "signature"):
            self.connect(sv2_noise.Keypair().xonly)

    def test_certificate_window_is_enforced(self):
        now = int(time.time())
        for name, when in (("expired", now + 120), ("not yet valid", now - 120)):
            with self.subTest(name):
                with self.assertRaisesRegex(sv2_noise.HandshakeError, "not valid now"):
                    self.connect(self.authority.xonly, now=when)

    def test_tampered_act2_fails_authentication(self):
        # A flipped bit in the ephemeral key changes every derived key; in the sealed parts, the MAC.
        for offset in (0, 64, 64 + 64 + sv2_noise.MAC_LEN + 3, sv2_noise.ACT2_LEN - 1):
            with self.subTest(offset=offset):
                with self.assertRaises(sv2_noise.HandshakeError):
                    self.connect(self.authority.xonly, tamper=offset)

    def test_tampered_frame_is_refused(self):
        client, server = self.connect(self.authority.xonly)
        sealed = bytearray(client.seal(b"HEADER", b"payload"))
        sealed[-1] ^= 0x80
        self.assertEqual(server.open_header(bytes(sealed[:sv2_noise.HEADER_CIPHERTEXT])), b"HEADER")
        with self.assertRaises(sv2_noise.HandshakeError):
            server.open_payload(bytes(sealed[sv2_noise.HEADER_CIPHERTEXT:]))

    def test_short_acts_are_refused(self):
        with self.assertRaisesRegex(sv2_noise.HandshakeError, "act 1"):
            self.responder.respond(bytes(63))
        initiator = sv2_noise.Initiator(self.authority.xonly)
        act2, _ = self.responder.respond(initiator.act1())
        with self.assertRaisesRegex(sv2_noise.HandshakeError, "act 2"):
            initiator.finish(act2[:-1])


if __name__ == "__main__":
    unittest.main()
