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
import time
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


class FormatTest(unittest.TestCase):
    def test_byte_counts_and_durations_read_as_people_write_them(self):
        cases = [(0, "0 B"), (1023, "1023 B"), (1024, "1.0 KiB"), (1536, "1.5 KiB"),
                 (1024 ** 2 - 1, "1024.0 KiB"), (5 * 1024 ** 3, "5.0 GiB"), (2 ** 64 - 1, "16.0 EiB"),
                 (None, "?"), (-1, "?"), (True, "?"), ("12", "?")]
        for count, text in cases:
            with self.subTest(count=count):
                self.assertEqual(server.format_bytes(count), text)
        cases = [(0, "0 s"), (59, "59 s"), (61, "1 min 1 s"), (3600, "1 h 0 min"), (86399, "23 h 59 min"),
                 (86400, "1 d 0 h 0 min"), (90061, "1 d 1 h 1 min"), (None, "?"), (-5, "?")]
        for seconds, text in cases:
            with self.subTest(seconds=seconds):
                self.assertEqual(server.format_duration(seconds), text)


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

    def test_newest_figures_stand_in_bytes_beside_the_percentages(self):
        auth = {"authorization": "Bearer " + self.enroll()["agent_token"]}
        gib = 1024 ** 3
        newest = {"sampled_at": 20, "metrics": {
            "cpu_pct": 7.25, "load1": 0.5, "load5": 0.25, "mem_total": 4 * gib, "mem_used": 3 * gib // 2,
            "mem_pct": 37.5, "swap_total": gib, "swap_used": gib // 4, "uptime_s": 90061,
            "disks": [{"mount": "/", "total": 40 * gib, "used": 10 * gib, "pct": 25.0},
                      {"mount": "/boot", "total": 512 * 1024 ** 2, "used": 1536, "pct": 0.0}]}}
        older = sample(10, 99.0, 99.0, [("/", 99)])
        self.assertEqual(json.loads(self.request("GET", "/api/samples")[1])["latest"], None)
        # The newest by sampled_at, whatever order the batch has.
        self.assertEqual(self.request("POST", "/ingest", {"samples": [newest, older]}, auth)[0], 204)
        latest = json.loads(self.request("GET", "/api/samples")[1])["latest"]
        self.assertEqual(latest, {
            "sampled_at": 20, "cpu": "7.2 %", "load": "0.50 0.25 ?",
            "memory": "1.5 GiB of 4.0 GiB (37.5 %)", "swap": "256.0 MiB of 1.0 GiB (25.0 %)",
            "uptime": "1 d 1 h 1 min",
            "disks": [{"mount": "/", "text": "10.0 GiB of 40.0 GiB (25.0 %)"},
                      {"mount": "/boot", "text": "1.5 KiB of 512.0 MiB (0.0 %)"}]})
        # A host without swap says so instead of "0 B of 0 B".
        self.assertEqual(server.figures({"metrics": {"swap_total": 0, "swap_used": 0}})["swap"], "none")

    def test_last_push_says_when_and_what_arrived(self):
        agent = self.enroll()
        auth = {"authorization": "Bearer " + agent["agent_token"]}
        self.assertIsNone(json.loads(self.request("GET", "/api/samples")[1])["last_push"])
        before = time.time()
        batch = {"samples": [sample(1, 1.0, 2.0, []), sample(2, 1.0, 2.0, [])]}
        self.assertEqual(self.request("POST", "/ingest", batch, auth)[0], 204)
        after = time.time()
        push = json.loads(self.request("GET", "/api/samples")[1])["last_push"]
        self.assertLessEqual(before, push["at"])
        self.assertLessEqual(push["at"], after)
        self.assertEqual(push["text"], server.clock_text(push["at"]))
        self.assertEqual((push["agent_id"], push["samples"]), (agent["agent_id"], 2))

    def test_page_is_self_contained(self):
        status, body = self.request("GET", "/")
        self.assertEqual(status, 200)
        page = body.decode()
        self.assertIn("/api/samples", page)
        for element in ["now-memory", "now-swap", "now-load", "now-uptime", "now-push", "now-disks"]:
            self.assertIn(f'id="{element}"', page)
        self.assertIn("reserves", page)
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
