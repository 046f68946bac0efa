"""vartap export under attack, on loopback: a flood of probes of a silent device, probes of more
distinct targets than the descriptor limit, probes outside the allowed UDP ranges or past the
timeout limit, a NUL in a probe, and config files nlohmann would take or throw on. Throughout,
the configured device's /metrics must answer, within 1 s where it is measured.

    attack_test.py --client vartap --host vartap-host [unittest args]
"""
import argparse
import json
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "process"))
from harness import Process  # noqa: E402

ARGS = None
# What the configured device's /metrics may take while the exporter is attacked.
METRICS_WITHIN_S = 1.0


def http_get(url, timeout=30):
    """(status, body text, seconds taken) of a GET, 4xx and 5xx included."""
    began = time.monotonic()
    try:
        with urllib.request.urlopen(url, timeout=timeout) as answer:
            return answer.status, answer.read().decode(), time.monotonic() - began
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode(), time.monotonic() - began


def probe_url(url, target, **params):
    return url + "/probe?" + urllib.parse.urlencode(
        [("target", target), ("entry", "count")] + list(params.items()))


class SilentDevice:
    """A loopback UDP port that takes datagrams and never answers; it counts what came."""

    def __init__(self, host="127.0.0.1"):
        self.host = host
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.sock.settimeout(0.05)
        self.port = self.sock.getsockname()[1]

    def received(self):
        count = 0
        try:
            while True:
                self.sock.recv(2048)
                count += 1
        except (socket.timeout, BlockingIOError):
            return count

    def close(self):
        self.sock.close()


class AttackTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vartap-attack-")
        cls.host = Process([ARGS.host, "--port", "0"])
        cls.host.read_until(b"port ", 30)
        cls.host.read_for(0.2)
        cls.port = int(re.search(rb"port (\d+)", cls.host.output).group(1))
        cls.config = os.path.join(cls.dir, "config.json")
        with open(cls.config, "w") as f:
            json.dump({"timeout_ms": 500, "devices": [
                {"name": "dev", "address": f"udp://127.0.0.1:{cls.port}",
                 "entries": ["count", "level"]}]}, f)

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def start_exporter(self, *options, **popen):
        exporter = Process([ARGS.client, "export", "--listen", "127.0.0.1:0", "--config",
                            self.config, *options], **popen)
        self.addCleanup(exporter.stop)
        exporter.read_until(b"/probe on)", 30)
        url = re.search(rb"listening on (http://[0-9.:]+)", exporter.output).group(1).decode()
        return exporter, url

    def assert_metrics_answer(self, url, within=METRICS_WITHIN_S):
        status, text, took = http_get(url + "/metrics", timeout=30)
        self.assertEqual(status, 200, text)
        self.assertIn('vartap_up{device="dev"} 1', text)
        self.assertLess(took, within, f"/metrics took {took:.3f} s")
        return took

    def test_a_flood_of_probes_of_a_silent_device_leaves_metrics_answering(self):
        # 40 probes that would each wait 10 s: a bounded share of the workers, the rest 503.
        silent = SilentDevice()
        self.addCleanup(silent.close)
        exporter, url = self.start_exporter()
        statuses = []
        lock = threading.Lock()

        def probe():
            try:
                status, _, took = http_get(probe_url(url, f"udp://127.0.0.1:{silent.port}",
                                                     timeout_ms="10000"), timeout=40)
            except OSError:
                status, took = "closed", None
            with lock:
                statuses.append((status, took))

        threads = [threading.Thread(target=probe, daemon=True) for _ in range(40)]
        for t in threads:
            t.start()
        time.sleep(0.5)
        took = [self.assert_metrics_answer(url) for _ in range(5)]
        print(f"\n/metrics during a flood of 40 probes: {max(took) * 1e3:.1f} ms at most",
              file=sys.stderr)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with lock:
                if sum(1 for s, _ in statuses if s == 503) >= 32:
                    break
            time.sleep(0.05)
        with lock:
            turned_away = [took for s, took in statuses if s == 503]
        self.assertEqual(len(turned_away), 32, statuses)
        self.assertLess(max(turned_away), 5, "a probe past the bound waited")

    def test_probes_of_more_targets_than_descriptors_leave_devices_up(self):
        # Under the usual 1,024 descriptors, 1,100 targets: each a distinct loopback address that
        # takes datagrams and never answers.
        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))

        # Started first, so that the harness's pipes stay below what select() takes.
        exporter, url = self.start_exporter(preexec_fn=limit)
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 4096)), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        silent = [SilentDevice(f"127.0.{1 + i // 250}.{1 + i % 250}") for i in range(1100)]
        for device in silent:
            self.addCleanup(device.close)
        targets = [f"udp://{device.host}:{device.port}" for device in silent]
        failures = []

        def probe(part):
            for target in part:
                status, body, _ = http_get(probe_url(url, target, timeout_ms="100"))
                if status != 200:
                    failures.append((target, status, body))

        threads = [threading.Thread(target=probe, args=(targets[i::8],)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        self.assert_metrics_answer(url)
        descriptors = len(os.listdir(f"/proc/{exporter.proc.pid}/fd"))
        self.assertLess(descriptors, 100, "probe targets kept descriptors")

    def test_probes_outside_the_allowed_ranges_send_nothing(self):
        listener = SilentDevice()
        self.addCleanup(listener.close)
        _, url = self.start_exporter("--allow-udp", "127.0.0.2")
        status, body, _ = http_get(probe_url(url, f"udp://127.0.0.1:{listener.port}"))
        self.assertEqual(status, 400, body)
        self.assertIn("is not allowed", body)
        self.assertEqual(listener.received(), 0)
        # The configured device is allowed whatever the list says.
        status, body, _ = http_get(probe_url(url, f"udp://127.0.0.1:{self.port}"))
        self.assertEqual(status, 200, body)
        self.assertIn("vartap_up", body)

    def test_probe_timeouts_are_bounded(self):
        for options, most in (((), 10000), (("--probe-timeout-max", "500"), 500)):
            _, url = self.start_exporter(*options)
            status, body, _ = http_get(probe_url(url, f"udp://127.0.0.1:{self.port}",
                                                 timeout_ms=str(most + 1)))
            self.assertEqual(status, 400, body)
            self.assertIn(f"from 1 to {most}", body)
            status, body, _ = http_get(probe_url(url, f"udp://127.0.0.1:{self.port}",
                                                 timeout_ms=str(most)))
            self.assertEqual(status, 200, body)

    def test_a_nul_in_a_probe_is_shown_not_cut(self):
        _, url = self.start_exporter()
        status, body, _ = http_get(url + f"/probe?target=udp://127.0.0.1:{self.port}"
                                         "&entry=ab%00cd")
        self.assertEqual(status, 400, body)
        self.assertIn("'ab\\0cd'", body)
        status, body, _ = http_get(url + "/probe?target=udp://127.0.0.1%00.example"
                                         "&entry=count")
        self.assertEqual(status, 400, body)
        self.assertIn("127.0.0.1\\0.example", body)

    def test_bad_config_files_are_status_2_naming_the_file(self):
        cases = {
            "overflow.json": '{"timeout_ms": 1e400}',
            "twice.json": '{"probe": true, "probe": false}',
            "deep.json": "[" * 100000 + "]" * 100000,
            "surrogate.json": '{"devices": [{"name": "\\ud800", "address": "udp://h", '
                              '"entries": ["a"]}]}',
        }
        for name, text in cases.items():
            path = os.path.join(self.dir, name)
            with open(path, "w") as f:
                f.write(text)
            result = subprocess.run([ARGS.client, "export", "--config", path],
                                    capture_output=True, text=True, timeout=30)
            self.assertEqual(result.returncode, 2, (name, result.stderr))
            self.assertTrue(result.stderr.startswith(f"vartap: {path}"), result.stderr)
            self.assertEqual(result.stderr.count("\n"), 1, result.stderr)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--host", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
