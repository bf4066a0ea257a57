#!/usr/bin/env python3
"""Tests of the development API: python3 -m unittest discover tools/dev-api"""

import argparse
import contextlib
import http.client
import io
import json
import os
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server  # noqa: E402

# Straight to the loopback server, whatever proxy the environment names.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def sample(at, cpu, mem, disks):
    return {"sampled_at": at, "metrics": {"cpu_pct": cpu, "mem_pct": mem,
                                          "disks": [{"mount": m, "total": 100, "used": p, "pct": float(p)}
                                                    for m, p in disks]}}


def start_server(test, options):
    """Serves `options` on a free loopback port for the length of `test`, its
    output captured; returns the server and the captured output."""
    dev = server.DevServer(0, options)
    output = io.StringIO()
    redirect = contextlib.redirect_stdout(output)
    redirect.__enter__()
    thread = threading.Thread(target=dev.serve_forever, daemon=True)
    thread.start()

    def stop():
        dev.shutdown()
        dev.server_close()
        thread.join()
        redirect.__exit__(None, None, None)
    test.addCleanup(stop)
    return dev, output


class DevApiTest(unittest.TestCase):
    def setUp(self):
        options = argparse.Namespace(sample_interval=7, push_interval=21, keep=3)
        self.server, self.output = start_server(self, options)
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"

    def request(self, method, path, body=None, headers=None):
        data = body if isinstance(body, bytes) or body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method, headers=headers or {})
        try:
            with OPENER.open(req, timeout=10) as reply:
                return reply.status, reply.read()
        except urllib.error.HTTPError as error:
            return error.code, error.read()

    def enroll(self, token="plmr_ok"):
        status, body = self.request("POST", "/agent/enroll", {"enroll_token": token, "hostname": "h1"})
        self.assertEqual(status, 201)
        return json.loads(body)

    def test_enroll_answers_only_tokens_with_the_prefix(self):
        cases = [
            ({"enroll_token": "plmr_"}, 201),
            ({"enroll_token": "PLMR_x"}, 401),
            ({"enroll_token": " plmr_x"}, 401),
            ({"enroll_token": 5}, 401),
            ({}, 401),
            ([], 401),
            (b"{not json", 400),
        ]
        for body, expected in cases:
            with self.subTest(body=body):
                self.assertEqual(self.request("POST", "/agent/enroll", body)[0], expected)

    def test_enroll_reply_points_back_at_this_server(self):
        reply = self.enroll()
        self.assertEqual(set(reply), {"agent_id", "agent_token", "modules"})
        self.assertEqual(reply["modules"], {"monitoring": {
            "ingest_url": self.base + "/ingest", "sample_interval_s": 7, "push_interval_s": 21}})
        self.assertNotEqual(reply["agent_token"], self.enroll()["agent_token"])

    def test_ingest_needs_an_issued_bearer_token(self):
        token = self.enroll()["agent_token"]
        batch = {"samples": [sample(1, 10.0, 20.0, [("/", 30)])]}
        cases = [
            ({}, 401),
            ({"authorization": "Bearer wrong"}, 401),
            ({"authorization": "Basic " + token}, 401),
            ({"authorization": "Bearer " + token}, 204),
        ]
        for headers, expected in cases:
            with self.subTest(headers=headers):
                self.assertEqual(self.request("POST", "/ingest", batch, headers)[0], expected)
        self.assertEqual(json.loads(self.request("GET", "/api/samples")[1])["pushes"], 1)

    def test_ingest_refuses_malformed_batches(self):
        auth = {"authorization": "Bearer " + self.enroll()["agent_token"]}
        for body in [{"samples": []}, {"samples": [1]}, {"other": []}, [], b"\xff"]:
            with self.subTest(body=body):
                self.assertEqual(self.request("POST", "/ingest", body, auth)[0], 400)

    def test_pushes_are_summarised_and_kept_within_the_bound(self):
        agent = self.enroll()
        auth = {"authorization": "Bearer " + agent["agent_token"]}
        first = [sample(1, 1.0, 2.0, [("/", 3)]), sample(2, 4.0, 5.0, [("/", 6)])]
        second = [sample(4, 9.0, 8.0, [("/", 7), ("/home", 1)]), sample(3, 50.0, 50.0, [])]
        self.assertEqual(self.request("POST", "/ingest", {"samples": first}, auth)[0], 204)
        self.assertEqual(self.request("POST", "/ingest", {"samples": second}, auth)[0], 204)

        lines = [line for line in self.output.getvalue().splitlines() if "push from" in line]
        self.assertEqual(len(lines), 2)
        # The summary describes the newest sample of the batch, not the last one sent.
        self.assertTrue(lines[0].endswith(f"push from {agent['agent_id']}: 2 sample(s), cpu   4.0 %, mem   5.0 %, "
                                          "1 disk(s)"), lines[0])
        self.assertTrue(lines[1].endswith("2 sample(s), cpu   9.0 %, mem   8.0 %, 2 disk(s)"), lines[1])

        kept = json.loads(self.request("GET", "/api/samples")[1])
        self.assertEqual(kept["pushes"], 2)
        # keep=3: the oldest sample is gone.
        self.assertEqual([s["sampled_at"] for s in kept["samples"]], [2, 4, 3])
        self.assertEqual({s["agent_id"] for s in kept["samples"]}, {agent["agent_id"]})
        limited = json.loads(self.request("GET", "/api/samples?limit=1")[1])
        self.assertEqual([s["sampled_at"] for s in limited["samples"]], [3])

    def test_page_is_self_contained(self):
        status, body = self.request("GET", "/")
        self.assertEqual(status, 200)
        page = body.decode()
        self.assertIn("/api/samples", page)
        for external in ["<script src", "<link", "@import", "url(", "https://"]:
            self.assertNotIn(external, page)

    def test_unknown_paths(self):
        self.assertEqual(self.request("GET", "/nope")[0], 404)
        self.assertEqual(self.request("POST", "/nope", {})[0], 404)


class DevApiTlsTest(unittest.TestCase):
    """With a certificate the server speaks HTTPS only and hands out https
    URLs under the host name the certificate names."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        cert = os.path.join(self.dir.name, "server.pem")
        key = os.path.join(self.dir.name, "server.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        options = argparse.Namespace(sample_interval=1, push_interval=2, keep=10, tls_cert=cert, tls_key=key,
                                     host_name="localhost")
        self.server, _ = start_server(self, options)
        self.port = self.server.server_address[1]
        self.trusting = ssl.create_default_context(cafile=cert)

    def test_enroll_over_tls_points_at_the_certificate_name(self):
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                             urllib.request.HTTPSHandler(context=self.trusting))
        req = urllib.request.Request(f"https://localhost:{self.port}/agent/enroll", method="POST",
                                     data=json.dumps({"enroll_token": "plmr_tls"}).encode())
        with opener.open(req, timeout=10) as reply:
            self.assertEqual(reply.status, 201)
            modules = json.load(reply)["modules"]
        self.assertEqual(modules["monitoring"]["ingest_url"], f"https://localhost:{self.port}/ingest")

    def test_plain_http_and_untrusted_clients_are_refused(self):
        with self.assertRaises(urllib.error.URLError) as refused:
            OPENER.open(f"https://localhost:{self.port}/", timeout=10)
        self.assertIsInstance(refused.exception.reason, ssl.SSLCertVerificationError)
        with self.assertRaises((ConnectionError, http.client.HTTPException)):
            OPENER.open(f"http://127.0.0.1:{self.port}/", timeout=10)


if __name__ == "__main__":
    unittest.main()
