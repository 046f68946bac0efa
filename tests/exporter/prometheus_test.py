"""vartap export in front of real vartap-host instances: its output through promtool, a real
Prometheus server (on loopback, with a scrape configuration written here for both styles,
/metrics and /probe) storing the same values that `vartap read` shows and the host's profile's
units and scales, function entries read only where the config lets them be called, and a stopped
host turning only its own vartap_up to 0.

    prometheus_test.py --client vartap --host vartap-host --prometheus P --promtool T [unittest args]
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "process"))
from harness import Process  # noqa: E402

ARGS = None
PROFILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "host",
                       "profile.json")
# Generous: a loaded 2-core CI machine starts Prometheus slowly.
PROMETHEUS_READY_S = 90
SERIES_WAIT_S = 60


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_get(url, timeout=10, headers=None):
    """(status, body text) of a GET, 4xx and 5xx included."""
    try:
        request = urllib.request.Request(url, headers=headers or {})
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


def vartap_read(port, *names):
    """{name: value} as `vartap read` prints them."""
    out = subprocess.run([ARGS.client, "--udp", f"127.0.0.1:{port}", "read", *names],
                         capture_output=True, text=True, timeout=30, check=True).stdout
    return dict(line.split(" = ", 1) for line in out.splitlines())


def samples(text, metric):
    """{frozenset of label pairs: value} of the samples of `metric` in exposition `text`."""
    found = {}
    for line in text.splitlines():
        match = re.fullmatch(re.escape(metric) + r"\{(.*)\} (\S+)", line)
        if match:
            labels = frozenset(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', match.group(1)))
            found[labels] = match.group(2)
    return found


def documented_queries():
    """The PromQL of docs/exporter.md: its promql block, one query a line, and the panels'."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                        "exporter.md")
    with open(path) as f:
        text = f.read()
    block = re.search(r"```promql\n(.*?)```", text, re.S).group(1)
    queries = [line.split(" #")[0].strip() for line in block.splitlines() if line.strip()]
    queries += [json.loads('"' + q + '"') for q in re.findall(r'"expr": "((?:[^"\\]|\\.)*)"', text)]
    queries += re.findall(r"stat panel of the devices down now: `([^`]+)`", text)
    assert len(queries) >= 9, queries
    return queries


class ExporterTest(unittest.TestCase):
    """One exporter, three hosts and one Prometheus for the whole class; the tests run in the
    order of their names, the stopped host last."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vartap-export-")
        cls.procs = []
        try:
            cls._start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def _start(cls):
        cls.hosts, cls.ports = [], []
        for _ in range(3):
            host = Process([ARGS.host, "--port", "0"])
            cls.procs.append(host)
            out = host.read_until(b"port ", 30)
            host.read_for(0.2)
            cls.ports.append(int(re.search(rb"port (\d+)", host.output).group(1)))
            cls.hosts.append(host)
        # A label that needs escaping both ways: a quote, a backslash.
        subprocess.run([ARGS.client, "--udp", f"127.0.0.1:{cls.ports[0]}", "write", "label",
                        'a"b\\c'], check=True, capture_output=True, timeout=30)
        # The host's profile for every device; a probe of loopback may call uptime, a configured
        # device nothing (IncrementA is named, and refused).
        config = {
            "timeout_ms": 300,
            "profile": os.path.abspath(PROFILE),
            "probe_rules": [{"udp": "127.0.0.0/8", "call": ["uptime"]}],
            "devices": [
                {"name": f"dev{i}", "address": f"udp://127.0.0.1:{port}",
                 "entries": ["count", "level", "flag", "total", "IncrementA"],
                 "patterns": ["off*", "lab?l"], "text": i == 0}
                for i, port in enumerate(cls.ports)
            ],
        }
        cls.config_path = os.path.join(cls.dir, "vartap-export.json")
        with open(cls.config_path, "w") as f:
            json.dump(config, f)
        cls.exporter_log = os.path.join(cls.dir, "exporter.err")
        cls.exporter = Process(["sh", "-c", 'exec "$@" 2>"$0"', cls.exporter_log, ARGS.client,
                                "export", "--listen", "127.0.0.1:0", "--config", cls.config_path])
        cls.procs.append(cls.exporter)
        cls.exporter.read_until(b"/probe on)", 30)
        cls.url = re.search(rb"listening on (http://[0-9.:]+)", cls.exporter.output).group(1).decode()
        cls.exporter_address = cls.url[len("http://"):]

    @classmethod
    def tearDownClass(cls):
        for proc in reversed(cls.procs):
            proc.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    # -- the exporter on its own ------------------------------------------------------------

    def promtool_check(self, text):
        result = subprocess.run([ARGS.promtool, "check", "metrics"], input=text,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout + result.stderr, "", "promtool found something to lint")

    def test_1_output_passes_promtool(self):
        status, text = http_get(self.url + "/metrics")
        self.assertEqual(status, 200)
        self.promtool_check(text)
        status, probe = http_get(self.url + "/probe?" + urllib.parse.urlencode(
            [("target", f"udp://127.0.0.1:{self.ports[1]}"), ("entry", "count"),
             ("entry", "uptime"), ("text", "1")]))
        self.assertEqual(status, 200, probe)
        self.promtool_check(probe)
        self.assertIn(f'vartap_up{{device="udp://127.0.0.1:{self.ports[1]}"}} 1', probe)
        self.assertRegex(probe, r'vartap_text_info\{[^}]*entry="uptime",value="\d+s"\} 1')

    def test_1_values_are_what_vartap_read_shows(self):
        _, text = http_get(self.url + "/metrics")
        values = samples(text, "vartap_value")
        for i, port in enumerate(self.ports):
            read = vartap_read(port, "count", "level", "flag", "total", "offset")
            expect = {name: ("1" if v == "True" else "0" if v == "False" else v)
                      for name, v in read.items()}
            got = {dict(labels)["entry"]: value for labels, value in values.items()
                   if dict(labels)["device"] == f"dev{i}"}
            self.assertEqual(got, expect)
        infos = samples(text, "vartap_text_info")
        # vartap read shows a"b\\c; the exposition escapes that once more.
        self.assertEqual(list(infos.values()), ["1"])
        self.assertEqual(dict(next(iter(infos))), {"device": "dev0", "entry": "label",
                                                   "value": 'a\\"b\\\\\\\\c'})
        self.assertEqual(vartap_read(self.ports[0], "label")["label"], 'a"b\\\\c')

    def test_1_a_function_is_read_only_where_the_config_lets_it_be_called(self):
        _, text = http_get(self.url + "/metrics")
        refused = samples(text, "vartap_refused_info")
        self.assertEqual(refused, {frozenset({("device", f"dev{i}"), ("entry", "IncrementA"),
                                              ("kind", "function")}): "1" for i in range(3)})
        with open(self.exporter_log) as f:
            said = f.read().splitlines()
        self.assertIn("vartap: device 'dev0': entry 'IncrementA': a function, which a Read runs: "
                      'not read ("call" lets the exporter run it)', said)
        self.assertEqual(len(said), len(set(said)), "each line once")
        # On /probe the rule of loopback lets uptime be called, and nothing lets IncrementA.
        device = f"udp://127.0.0.1:{self.ports[1]}"
        status, probe = http_get(self.url + "/probe?" + urllib.parse.urlencode(
            [("target", device), ("entry", "IncrementA")]))
        self.assertEqual(status, 200, probe)
        self.promtool_check(probe)
        self.assertIn(f'vartap_up{{device="{device}"}} 0', probe)
        self.assertIn(f'vartap_refused_info{{device="{device}",entry="IncrementA",kind="function"}}'
                      " 1", probe)
        self.assertNotIn("vartap_round_trip_seconds{", probe)
        for host in self.hosts:
            host.read_for(0.2)
            self.assertNotIn(b"IncrementA() called", host.output)
        # An exporter whose rule lets IncrementA be called runs it, once a probe (on a host of its
        # own: the others never see a call).
        host = Process([ARGS.host, "--port", "0"])
        type(self).procs.append(host)
        host.read_until(b"port ", 30)
        host.read_for(0.2)
        port = int(re.search(rb"port (\d+)", host.output).group(1))
        device = f"udp://127.0.0.1:{port}"
        rules = os.path.join(self.dir, "calls.json")
        with open(rules, "w") as f:
            json.dump({"probe_rules": [{"udp": f"127.0.0.1:{port}", "call": ["IncrementA"]}]}, f)
        exporter = Process([ARGS.client, "export", "--listen", "127.0.0.1:0", "--config", rules])
        type(self).procs.append(exporter)
        exporter.read_until(b"/probe on)", 30)
        url = re.search(rb"listening on (http://[0-9.:]+)", exporter.output).group(1).decode()
        status, probe = http_get(url + "/probe?" + urllib.parse.urlencode(
            [("target", device), ("entry", "IncrementA"), ("entry", "uptime")]))
        self.assertEqual(status, 200, probe)
        self.assertIn(f'vartap_up{{device="{device}"}} 1', probe)
        self.assertIn(f'vartap_round_trip_seconds{{device="{device}",entry="IncrementA"}}', probe)
        self.assertIn(f'vartap_refused_info{{device="{device}",entry="uptime",kind="text function"}}'
                      " 1", probe)
        host.read_until(b"IncrementA() called", 5)
        host.read_for(0.2)
        self.assertEqual(host.output.count(b"IncrementA() called"), 1)

    def test_1_a_profile_gives_units_scales_and_descriptions(self):
        _, text = http_get(self.url + "/metrics")
        self.promtool_check(text)
        raw = {name: int(value) for name, value in vartap_read(self.ports[0], "offset",
                                                               "level").items()}
        scaled = {dict(labels)["device"]: float(value)
                  for labels, value in samples(text, "vartap_entry_offset_meters").items()}
        self.assertAlmostEqual(scaled["dev0"], raw["offset"] * 0.1 / 1000)
        self.assertIn("# HELP vartap_entry_offset_meters position offset (the device counts "
                      "tenths of a millimetre). The device's entry 'offset' (int16) \u00d7 0.1, "
                      "in mm, exported in meters.", text.splitlines())
        self.assertIn(f'vartap_entry_level{{device="dev0",entry="level"}} {raw["level"]}', text)
        self.assertIn("# HELP vartap_entry_level output level. The device's entry 'level' (int8), "
                      "in dB.", text.splitlines())
        self.assertIn('vartap_entry_count_value{device="dev0",entry="count"}', text)

    def test_2_bad_probes_are_400_and_serving_goes_on(self):
        bad = [
            [("target", "tcp://127.0.0.1:1"), ("entry", "count")],
            [("target", "udp://127.0.0.1:99999"), ("entry", "count")],
            [("target", "udp://\n\x01evil"), ("entry", "count")],
            [("target", "serial:///dev/ttyS0"), ("entry", "count")],
            [("target", f"udp://127.0.0.1:{self.ports[0]}")],
            [("entry", "count")],
            [("target", f"udp://127.0.0.1:{self.ports[0]}"), ("entry", "count"), ("bogus", "1")],
        ]
        for params in bad:
            status, body = http_get(self.url + "/probe?" + urllib.parse.urlencode(params))
            self.assertEqual(status, 400, (params, body))
            self.assertTrue(body.startswith("vartap export: bad probe: "), body)
            self.assertEqual(body.count("\n"), 1, body)
            self.assertNotIn("\x01", body)
        self.assertTrue(self.exporter.alive())
        status, text = http_get(self.url + "/metrics")
        self.assertEqual(status, 200)
        self.assertIn('vartap_up{device="dev0"} 1', text)

    def test_2_no_probe_serves_the_configured_devices_only(self):
        exporter = Process([ARGS.client, "export", "--listen", "127.0.0.1:0", "--config",
                            self.config_path, "--no-probe"])
        type(self).procs.append(exporter)
        exporter.read_until(b"/probe off)", 30)
        url = re.search(rb"listening on (http://[0-9.:]+)", exporter.output).group(1).decode()
        status, body = http_get(url + "/probe?" + urllib.parse.urlencode(
            [("target", f"udp://127.0.0.1:{self.ports[0]}"), ("entry", "IncrementA")]))
        self.assertEqual(status, 403, body)
        status, text = http_get(url + "/metrics")
        self.assertEqual(status, 200)
        self.assertIn('vartap_up{device="dev1"} 1', text)
        os.killpg(exporter.proc.pid, signal.SIGINT)
        self.assertEqual(exporter.wait(30), 0, "SIGINT ends the exporter normally")
        self.assertIn(b"vartap export: stopped after 1 scrapes", exporter.output)

    def test_2_a_serial_line_is_probed_when_allowed(self):
        host = Process([ARGS.host, "--pty"])
        type(self).procs.append(host)
        host.read_until(b"pseudo-terminal ", 30)
        host.read_for(0.2)
        path = re.search(rb"pseudo-terminal (\S+)", host.output).group(1).decode()
        exporter = Process([ARGS.client, "export", "--listen", "127.0.0.1:0", "--allow-serial",
                            path])
        type(self).procs.append(exporter)
        exporter.read_until(b"/probe on)", 30)
        url = re.search(rb"listening on (http://[0-9.:]+)", exporter.output).group(1).decode()
        query = urllib.parse.urlencode([("target", "serial://" + path), ("entry", "count"),
                                        ("entry", "level")])
        for _ in range(3):  # the line stays open from one scrape to the next
            status, text = http_get(url + "/probe?" + query)
            self.assertEqual(status, 200, text)
            self.promtool_check(text)
            self.assertIn(f'vartap_up{{device="serial://{path}"}} 1', text)
            self.assertIn(f'vartap_value{{device="serial://{path}",entry="count"}} 42', text)
            self.assertIn(f'vartap_value{{device="serial://{path}",entry="level"}} -3', text)

    def test_2_requests_from_web_pages_are_refused(self):
        # A page in a browser could otherwise make the exporter Read a function entry.
        probe = self.url + "/probe?" + urllib.parse.urlencode(
            [("target", f"udp://127.0.0.1:{self.ports[0]}"), ("entry", "IncrementA")])
        port = self.exporter_address.rsplit(":", 1)[1]
        for headers in ({"Origin": "http://evil.example"}, {"Sec-Fetch-Site": "cross-site"},
                        {"Sec-Fetch-Site": "same-site"}, {"Host": f"evil.example:{port}"}):
            for url in (probe, self.url + "/metrics"):
                status, body = http_get(url, headers=headers)
                self.assertEqual(status, 403, (headers, body))
                self.assertTrue(body.startswith("vartap export: "), body)
        for headers in ({"Sec-Fetch-Site": "none"}, {"Host": f"localhost:{port}"}):
            self.assertEqual(http_get(self.url + "/metrics", headers=headers)[0], 200, headers)
        self.hosts[0].read_for(0.3)
        self.assertNotIn(b"IncrementA() called", self.hosts[0].output)

    def test_2_only_the_named_entries_are_read(self):
        for _ in range(3):
            http_get(self.url + "/metrics")
        for host in self.hosts:
            host.read_for(0.2)
            # The one function entry with a side effect says so on the host's output.
            self.assertNotIn(b"IncrementA() called", host.output)
        _, text = http_get(self.url + "/metrics")
        entries = {dict(labels)["entry"] for labels in samples(text, "vartap_round_trip_seconds")}
        self.assertEqual(entries, {"count", "level", "flag", "total", "offset", "label"})

    # -- a real Prometheus in front of it ---------------------------------------------------

    def start_prometheus(self):
        prom_port = free_port()
        targets = [f"udp://127.0.0.1:{port}" for port in self.ports]
        config = f"""
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: vartap
    static_configs:
      - targets: ['{self.exporter_address}']
  - job_name: vartap_probe
    metrics_path: /probe
    params:
      entry: [count, level, IncrementA]
    static_configs:
      - targets: {json.dumps(targets)}
    relabel_configs:
      - source_labels: [__address__]
        target_label: __param_target
      - source_labels: [__param_target]
        target_label: instance
      - target_label: __address__
        replacement: '{self.exporter_address}'
"""
        path = os.path.join(self.dir, "prometheus.yml")
        with open(path, "w") as f:
            f.write(config)
        check = subprocess.run([ARGS.promtool, "check", "config", path], capture_output=True,
                               text=True, timeout=60)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        proc = Process([ARGS.prometheus, f"--config.file={path}",
                        f"--storage.tsdb.path={os.path.join(self.dir, 'tsdb')}",
                        f"--web.listen-address=127.0.0.1:{prom_port}"])
        type(self).procs.append(proc)
        api = f"http://127.0.0.1:{prom_port}"
        deadline = time.monotonic() + PROMETHEUS_READY_S
        while True:
            try:
                if http_get(api + "/-/ready", timeout=2)[0] == 200:
                    return api
            except OSError:
                pass
            self.assertTrue(proc.alive(), "prometheus ended")
            self.assertLess(time.monotonic(), deadline, "prometheus not ready")
            time.sleep(0.5)

    def query(self, api, promql):
        status, body = http_get(api + "/api/v1/query?" + urllib.parse.urlencode({"query": promql}))
        self.assertEqual(status, 200, body)
        answer = json.loads(body)
        self.assertEqual(answer["status"], "success", body)
        return answer["data"]["result"]

    def wait_for(self, api, promql, accept, what):
        deadline = time.monotonic() + SERIES_WAIT_S
        while True:
            result = self.query(api, promql)
            if accept(result):
                return result
            self.assertLess(time.monotonic(), deadline, f"{what}: last {result}")
            time.sleep(0.5)

    def test_3_prometheus_stores_the_values_and_a_stopped_host_goes_down(self):
        api = self.start_prometheus()
        # /metrics: every entry of every device, as vartap read shows it now.
        subprocess.run([ARGS.client, "--udp", f"127.0.0.1:{self.ports[1]}", "write", "count",
                        "777"], check=True, capture_output=True, timeout=30)
        expect = {}
        for i, port in enumerate(self.ports):
            for name, value in vartap_read(port, "count", "level", "flag", "total",
                                           "offset").items():
                expect[(f"dev{i}", name)] = {"True": "1", "False": "0"}.get(value, value)

        def stored(result):
            return {(r["metric"]["device"], r["metric"]["entry"]): r["value"][1] for r in result}

        self.wait_for(api, 'vartap_value{job="vartap"}', lambda r: stored(r) == expect,
                      "the configured devices' values")
        probe_expect = {(f"udp://127.0.0.1:{port}", name): expect[(f"dev{i}", name)]
                        for i, port in enumerate(self.ports) for name in ("count", "level")}
        self.wait_for(api, 'vartap_value{job="vartap_probe"}',
                      lambda r: stored(r) == probe_expect, "the probed devices' values")
        info = self.wait_for(api, 'vartap_text_info{job="vartap"}', lambda r: len(r) == 1,
                             "the text value")
        self.assertEqual(info[0]["metric"]["value"], 'a"b\\\\c')

        # The profile's units and scales as Prometheus stored them: offset in meters, its HELP
        # saying the raw entry and the scaling.
        offsets = {f"dev{i}": int(vartap_read(port, "offset")["offset"])
                   for i, port in enumerate(self.ports)}
        self.wait_for(api, 'vartap_entry_offset_meters{job="vartap"}',
                      lambda r: {m["metric"]["device"]: round(float(m["value"][1]), 9)
                                 for m in r} == {d: round(o * 0.1 / 1000, 9)
                                                 for d, o in offsets.items()},
                      "the scaled offsets")
        status, body = http_get(api + "/api/v1/metadata?metric=vartap_entry_offset_meters")
        self.assertEqual(status, 200, body)
        metadata = json.loads(body)["data"]["vartap_entry_offset_meters"]
        self.assertEqual({m["type"] for m in metadata}, {"gauge"})
        self.assertTrue(all("(int16) \u00d7 0.1, in mm, exported in meters" in m["help"]
                            for m in metadata), metadata)
        # A probe that names a function is answered without it: refused, never run.
        refused = self.wait_for(api, 'vartap_refused_info{job="vartap_probe"}',
                                lambda r: len(r) == 3, "the probes' refusals")
        self.assertEqual({(r["metric"]["entry"], r["metric"]["kind"]) for r in refused},
                         {("IncrementA", "function")})
        for host in self.hosts:
            host.read_for(0.1)
            self.assertNotIn(b"IncrementA() called", host.output)

        # The queries docs/exporter.md shows are valid PromQL with these metrics.
        for promql in documented_queries():
            self.query(api, promql)
        self.assertTrue(self.query(api, 'vartap_value{entry="count"}'))

        # Stop one host: its vartap_up is 0 from the next scrape on, in both jobs, while the
        # others stay 1 and the exporter itself stays up.
        victim = self.hosts[2]
        os.killpg(victim.proc.pid, signal.SIGTERM)
        victim.wait(30)
        stopped_at = time.time()

        def after_stop(result):
            """{series key: [values of samples scraped after the stop]} of a range query."""
            out = {}
            for r in result:
                key = r["metric"].get("device")
                out[key] = [v for t, v in r["values"] if float(t) > stopped_at]
            return out

        def settled(result):
            values = after_stop(result)
            return len(values) == 3 and all(len(v) >= 2 for v in values.values())

        for job in ("vartap", "vartap_probe"):
            result = self.wait_for(api, f'vartap_up{{job="{job}"}}[30s]', settled,
                                   f"scrapes of {job} after the stop")
            for device, values in after_stop(result).items():
                dead = device in ("dev2", f"udp://127.0.0.1:{self.ports[2]}")
                self.assertEqual(set(values), {"0"} if dead else {"1"}, (job, device, values))
        self.assertEqual({r["value"][1] for r in self.query(api, 'up{job=~"vartap.*"}')}, {"1"})
        self.assertTrue(self.exporter.alive())


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--prometheus", required=True)
    parser.add_argument("--promtool", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
