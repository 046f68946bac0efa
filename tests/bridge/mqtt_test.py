"""vartap bridge between real vartap-host instances and a real Mosquitto broker on loopback: what
a subscriber sees (description, values, availability), commands carried out or refused on the
result topic, the MQTT 5 response topic, a broker restart that loses and repeats no command, and
a stopped host going offline and back.

    mqtt_test.py --client vartap --host vartap-host --broker mosquitto --sub mosquitto_sub
                 --pub mosquitto_pub [unittest args]
"""
import argparse
import getpass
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "process"))
from harness import Process  # noqa: E402

ARGS = None
WAIT_S = 20
PROFILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "host",
                       "profile.json")


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def vartap_read(port, name):
    out = subprocess.run([ARGS.client, "--udp", f"127.0.0.1:{port}", "read", name],
                         capture_output=True, text=True, timeout=30, check=True).stdout
    return out.strip().split(" = ", 1)[1]


def vartap_write(port, name, value):
    subprocess.run([ARGS.client, "--udp", f"127.0.0.1:{port}", "write", name, value],
                   capture_output=True, timeout=30, check=True)


class Subscriber:
    """mosquitto_sub on `topic`, each message one line "TOPIC PAYLOAD"."""

    def __init__(self, port, topic, version="5"):
        self.proc = Process([ARGS.sub, "-h", "127.0.0.1", "-p", str(port), "-V", version, "-t",
                             topic, "-v", "-q", "1"])

    def lines(self):
        self.proc.read_for(0.05)
        return self.proc.output.decode(errors="replace").splitlines()

    def messages(self, topic):
        """The payloads seen on `topic`, oldest first."""
        return [line[len(topic) + 1:] for line in self.lines() if line.startswith(topic + " ")]

    def wait_for(self, topic, predicate=lambda payload: True, timeout=WAIT_S):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for payload in self.messages(topic):
                if predicate(payload):
                    return payload
            self.proc.read_for(0.1)
        raise AssertionError(f"nothing on {topic} within {timeout} s; saw {self.lines()[-20:]}")

    def stop(self):
        self.proc.stop()


def start_broker(conf, port):
    """Mosquitto with configuration `conf`, once it accepts connections on `port`."""
    proc = Process([ARGS.broker, "-c", conf])
    deadline = time.monotonic() + WAIT_S
    while time.monotonic() < deadline:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return proc
        time.sleep(0.05)
    proc.stop()
    raise AssertionError("the broker did not start")


class Broker:
    def __init__(self, directory, port):
        self.port = port
        self.conf = os.path.join(directory, "mosquitto.conf")
        with open(self.conf, "w") as f:
            # `user`: a broker started as root would otherwise give up root for a user that
            # cannot write its database here.
            f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence true\n"
                    f"persistence_location {directory}/\nautosave_interval 1\n"
                    f"user {getpass.getuser()}\n")
        self.proc = None
        self.start()

    def start(self):
        self.proc = start_broker(self.conf, self.port)

    def stop(self):
        if self.proc:
            self.proc.proc.terminate()
            self.proc.wait(10)
            self.proc.stop()
            self.proc = None


def publish(port, topic, payload, *extra):
    subprocess.run([ARGS.pub, "-h", "127.0.0.1", "-p", str(port), "-V", "5", "-q", "1", "-t",
                    topic, "-m", payload, *extra], check=True, timeout=30, capture_output=True)


def results(sub, device, command_id):
    return [json.loads(p) for p in sub.messages(f"vartap/{device}/result")
            if json.loads(p).get("id") == command_id]


class BridgeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vartap-bridge-")
        cls.procs = []
        try:
            cls.broker = Broker(cls.dir, free_port())
            cls.host_ports = [free_port(socket.SOCK_DGRAM) for _ in range(2)]
            cls.hosts = [cls.start_host(port) for port in cls.host_ports]
            config = {
                "broker": {"host": "127.0.0.1", "port": cls.broker.port, "client_id": "test"},
                "counters_s": 1,
                "keepalive_s": 2,
                "home_assistant": {"prefix": "homeassistant"},
                "devices": [
                    {"name": f"dev{i}", "address": f"udp://127.0.0.1:{port}",
                     "entries": ["count", "flag", "label", "offset"], "rate": 20,
                     "timeout_ms": 200, "rates": {"l*": 0.5},
                     "write": [{"entry": "count", "min": 0, "max": 1000}, "flag", "offset"],
                     "call": ["IncrementA"], "profile": PROFILE}
                    for i, port in enumerate(cls.host_ports)
                ],
            }
            cls.config_path = os.path.join(cls.dir, "bridge.json")
            with open(cls.config_path, "w") as f:
                json.dump(config, f)
            cls.sub = Subscriber(cls.broker.port, "vartap/#")
            cls.bridge = Process([ARGS.client, "bridge", "--config", cls.config_path])
            cls.procs.append(cls.bridge)
            cls.bridge.read_until(b"2 devices", WAIT_S)
            for i in range(2):
                cls.sub.wait_for(f"vartap/dev{i}/availability", lambda p: p == "online")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start_host(cls, port):
        host = Process([ARGS.host, "--port", str(port)])
        host.read_until(b"port ", WAIT_S)
        cls.procs.append(host)
        return host

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "sub", None):
            cls.sub.stop()
        for proc in cls.procs:
            proc.stop()
        if getattr(cls, "broker", None):
            cls.broker.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_description_and_values_reach_a_subscriber(self):
        description = json.loads(self.sub.wait_for("vartap/dev0/description"))
        names = [entry["name"] for entry in description["entries"]]
        self.assertEqual(names[:4], ["flag", "level", "offset", "count"])
        self.assertTrue(description["describes_itself"])
        self.assertIsInstance(description["fingerprint"], int)
        entries = {e["name"]: e for e in description["entries"]}
        count = entries["count"]
        self.assertTrue(count["sampled"] and count["writable"] and not count["callable"])
        self.assertEqual((count["kind"], count["type"]), ("variable", "int32"))
        self.assertEqual(entries["IncrementA"]["kind"], "function")
        self.assertTrue(entries["IncrementA"]["callable"])
        self.assertEqual(entries["version"]["kind"], "read-only variable")
        self.assertEqual(entries["label"]["max_length"], 15)
        flag = json.loads(self.sub.wait_for("vartap/dev0/values/flag"))
        self.assertIs(flag["value"], True)
        # The profile's unit and scale (tenths of a millimetre) in the description and the values.
        self.assertEqual((entries["offset"]["unit"], entries["offset"]["scale"]), ("mm", 0.1))
        offset = json.loads(self.sub.wait_for("vartap/dev0/values/offset"))
        self.assertAlmostEqual(offset["scaled"], offset["value"] * 0.1)
        value = json.loads(self.sub.wait_for("vartap/dev1/values/label"))
        self.assertEqual(value["value"], "hello")
        self.assertEqual(value["quality"], "good")
        self.assertRegex(value["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
        counters = json.loads(self.sub.wait_for("vartap/dev1/counters",
                                                lambda p: json.loads(p)["samples"] > 0))
        self.assertEqual(counters["timeouts"], 0)

    def test_home_assistant_discovery_is_retained_for_each_sampled_entry(self):
        discovery = Subscriber(self.broker.port, "homeassistant/#")
        try:
            topic = "homeassistant/sensor/test_dev0/count/config"
            config = json.loads(discovery.wait_for(topic))
            self.assertEqual(config["state_topic"], "vartap/dev0/values/count")
            self.assertEqual([a["topic"] for a in config["availability"]],
                             ["vartap/bridge/test/status", "vartap/dev0/availability"])
            self.assertEqual(
                sorted(line.split(" ", 1)[0] for line in discovery.lines()
                       if "/test_dev0/" in line),
                [f"homeassistant/sensor/test_dev0/{n}/config"
                 for n in ("count", "flag", "label", "offset")])
            offset = json.loads(discovery.wait_for("homeassistant/sensor/test_dev0/offset/config"))
            self.assertEqual(offset["unit_of_measurement"], "mm")
            self.assertEqual(offset["value_template"], "{{ value_json.scaled }}")
        finally:
            discovery.stop()

    def test_a_group_rate_thins_out_what_is_published(self):
        before = len(self.sub.messages("vartap/dev0/values/label"))
        for i in range(6):
            vartap_write(self.host_ports[0], "label", f"v{i}")
            time.sleep(0.25)
        time.sleep(0.5)
        # Six changes in 1.5 s, watched for 2 s, at a group rate of a publish every 2 s (at
        # least 1.6 s apart): one or two get out.
        published = len(self.sub.messages("vartap/dev0/values/label")) - before
        self.assertIn(published, (1, 2))

    def test_a_change_is_published_and_an_unchanged_value_repeated_at_the_keepalive(self):
        vartap_write(self.host_ports[1], "count", "4242")
        self.sub.wait_for("vartap/dev1/values/count", lambda p: json.loads(p)["value"] == 4242)
        seen = len([p for p in self.sub.messages("vartap/dev1/values/count")
                    if json.loads(p)["value"] == 4242])
        time.sleep(3)  # the keep-alive is 2 s; the device is sampled 20 times a second
        repeats = len([p for p in self.sub.messages("vartap/dev1/values/count")
                       if json.loads(p)["value"] == 4242]) - seen
        self.assertIn(repeats, (1, 2))

    def test_an_allowed_write_changes_the_device_and_says_what_was_stored(self):
        publish(self.broker.port, "vartap/dev0/set/count", '{"value": 77, "id": "w-ok"}')
        result = self.wait_result("dev0", "w-ok")
        self.assertTrue(result["ok"], result)
        self.assertEqual(result["stored"], "77")
        self.assertEqual(vartap_read(self.host_ports[0], "count"), "77")

    def test_a_call_runs_the_function_once(self):
        publish(self.broker.port, "vartap/dev0/call/IncrementA", '{"id": "call-1"}')
        result = self.wait_result("dev0", "call-1")
        self.assertTrue(result["ok"], result)
        self.assertEqual(result["reply"], "void")

    def test_refused_commands_never_reach_the_device(self):
        vartap_write(self.host_ports[0], "label", "before")
        vartap_write(self.host_ports[0], "total", "5")
        cases = [
            ("set/label", '{"value": "x", "id": "r-label"}', "not allowed"),
            ("set/total", '{"value": 9, "id": "r-total"}', "not allowed"),
            ("set/count", '{"value": 5000, "id": "r-range"}', "out of range"),
            ("set/count", '{"value": -1, "id": "r-low"}', "out of range"),
            ("call/uptime", '{"id": "r-call"}', "not allowed"),
            ("set/count", '{"value": [1], "id": "r-type"}', "must be a string, a number"),
            ("set/count", '{"value": 0.5, "id": "r-half"}', "not a whole number"),
            ("set/flag", '{"value": "off", "id": "r-off"}', "not a Boolean"),
            ("set/IncrementA", '{"value": 1, "id": "r-fn"}', "is a function"),
            ("set/offset", '{"value": 5001, "id": "r-profile"}', "allowed -5000 to 5000"),
        ]
        for topic, payload, why in cases:
            with self.subTest(topic=topic, payload=payload):
                publish(self.broker.port, f"vartap/dev0/{topic}", payload)
                result = self.wait_result("dev0", json.loads(payload)["id"])
                self.assertFalse(result["ok"])
                self.assertIn(why, result["error"])
        self.assertEqual(vartap_read(self.host_ports[0], "label"), "before")
        self.assertEqual(vartap_read(self.host_ports[0], "total"), "5")
        self.assertNotEqual(vartap_read(self.host_ports[0], "count"), "5000")

    def test_a_repeated_command_id_is_carried_out_once(self):
        publish(self.broker.port, "vartap/dev1/set/count", '{"value": 12, "id": "same"}')
        self.wait_result("dev1", "same")
        vartap_write(self.host_ports[1], "count", "13")
        publish(self.broker.port, "vartap/dev1/set/count", '{"value": 12, "id": "same"}')
        deadline = time.monotonic() + WAIT_S
        while len(results(self.sub, "dev1", "same")) < 2 and time.monotonic() < deadline:
            time.sleep(0.1)
        second = results(self.sub, "dev1", "same")[1]
        self.assertFalse(second["ok"])
        self.assertIn("carried out already", second["error"])
        self.assertEqual(vartap_read(self.host_ports[1], "count"), "13")

    def test_the_result_goes_to_the_mqtt5_response_topic(self):
        reply = Subscriber(self.broker.port, "replies/me")
        try:
            time.sleep(0.5)
            publish(self.broker.port, "vartap/dev1/set/flag", "False",
                    "-D", "publish", "response-topic", "replies/me",
                    "-D", "publish", "correlation-data", "abc123")
            payload = json.loads(reply.wait_for("replies/me"))
            self.assertTrue(payload["ok"], payload)
            self.assertEqual(payload["stored"], "False")
        finally:
            reply.stop()

    def wait_result(self, device, command_id):
        deadline = time.monotonic() + WAIT_S
        while time.monotonic() < deadline:
            found = results(self.sub, device, command_id)
            if found:
                return found[0]
            time.sleep(0.1)
        raise AssertionError(f"no result for {command_id}; saw {self.sub.lines()[-20:]}")

    # Named to run after the others: it restarts the broker and a host.
    def test_z_broker_restart_loses_and_repeats_no_command_and_hosts_come_back(self):
        publish(self.broker.port, "vartap/dev0/set/count", '{"value": 11, "id": "before"}')
        self.wait_result("dev0", "before")
        self.broker.stop()
        self.sub.stop()
        self.broker.start()
        # Published before the bridge is back: the broker keeps it for the bridge's session.
        publish(self.broker.port, "vartap/dev0/set/count", '{"value": 22, "id": "after"}')
        type(self).sub = Subscriber(self.broker.port, "vartap/#")
        deadline = time.monotonic() + WAIT_S
        while self.bridge.output.count(b"connected to the broker") < 2:
            self.assertLess(time.monotonic(), deadline, self.bridge.output)
            self.bridge.read_for(0.1)
        self.sub.wait_for("vartap/bridge/test/status", lambda p: p == "online")
        deadline = time.monotonic() + WAIT_S
        while vartap_read(self.host_ports[0], "count") != "22" and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(vartap_read(self.host_ports[0], "count"), "22")
        time.sleep(1)
        self.assertEqual(self.bridge.output.count(b"connected to the broker"), 2)
        self.assertEqual(results(self.sub, "dev0", "before"), [])  # never replayed
        self.assertEqual(len(results(self.sub, "dev0", "after")), 1)
        self.assertEqual(vartap_read(self.host_ports[0], "count"), "22")

        # A stopped host goes offline; the same host on the same port comes back online.
        self.hosts[1].stop()
        self.sub.wait_for("vartap/dev1/availability", lambda p: p == "offline")
        self.hosts[1] = self.start_host(self.host_ports[1])
        deadline = time.monotonic() + WAIT_S
        while self.sub.messages("vartap/dev1/availability")[-1:] != ["online"]:
            self.assertLess(time.monotonic(), deadline, self.sub.lines()[-10:])
            time.sleep(0.1)
        counters = json.loads(self.sub.wait_for("vartap/dev1/counters",
                                                lambda p: json.loads(p)["timeouts"] > 0))
        self.assertGreater(counters["timeouts"], 0)


def make_ca(directory, name):
    """A CA and a server certificate for 127.0.0.1 signed by it; returns the CA's path."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)
    ca_key, ca = f"{directory}/{name}-ca.key", f"{directory}/{name}-ca.pem"
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
            f"/CN={name} test CA", "-keyout", ca_key, "-out", ca)
    key, csr, cert = (f"{directory}/{name}-server.{e}" for e in ("key", "csr", "pem"))
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", key,
            "-out", csr)
    ext = f"{directory}/{name}-ext.cnf"
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days",
            "2", "-extfile", ext, "-out", cert)
    return ca, cert, key


class BrokerLoginTest(unittest.TestCase):
    """A broker that wants TLS and a password: the bridge checks the broker's certificate against
    its CA file, logs in with a password from the environment, and ends with status 3 (printing no
    secret) when the broker refuses the login."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vartap-bridge-tls-")
        cls.ca, cert, key = make_ca(cls.dir, "good")
        cls.other_ca = make_ca(cls.dir, "other")[0]
        passwords = f"{cls.dir}/passwords"
        subprocess.run(["mosquitto_passwd", "-c", "-b", passwords, "bridge", "right-secret"],
                       check=True, capture_output=True, timeout=30)
        cls.port = free_port()
        cls.conf = f"{cls.dir}/mosquitto.conf"
        with open(cls.conf, "w") as f:
            f.write(f"listener {cls.port} 127.0.0.1\ncafile {cls.ca}\ncertfile {cert}\n"
                    f"keyfile {key}\nallow_anonymous false\npassword_file {passwords}\n"
                    f"user {getpass.getuser()}\n")
        cls.broker = start_broker(cls.conf, cls.port)
        cls.host_port = free_port(socket.SOCK_DGRAM)
        cls.host = Process([ARGS.host, "--port", str(cls.host_port)])
        cls.host.read_until(b"port ", WAIT_S)

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()
        cls.broker.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def config(self, ca, password_env):
        config = {"broker": {"host": "127.0.0.1", "port": self.port, "client_id": "tls",
                             "username": "bridge", "password_env": password_env, "ca_file": ca},
                  "devices": [{"name": "dev", "address": f"udp://127.0.0.1:{self.host_port}",
                               "entries": ["count"]}]}
        path = f"{self.dir}/bridge-{password_env}.json"
        with open(path, "w") as f:
            json.dump(config, f)
        return path

    def run_bridge(self, ca, password, seconds):
        env = dict(os.environ, VARTAP_TEST_PASSWORD=password)
        proc = subprocess.Popen([ARGS.client, "bridge", "--config",
                                 self.config(ca, "VARTAP_TEST_PASSWORD")],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                start_new_session=True)
        try:
            out, err = proc.communicate(timeout=seconds)
        except subprocess.TimeoutExpired:
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=30)
        return proc.returncode, out.decode(), err.decode()

    def test_the_right_ca_and_password_connect(self):
        status, out, err = self.run_bridge(self.ca, "right-secret", 3)
        self.assertEqual(status, 0, err)
        self.assertIn("connected to the broker", out)
        self.assertIn("device 'dev'", out)
        self.assertNotIn("right-secret", out + err)

    def test_a_refused_login_ends_with_status_3_and_prints_no_secret(self):
        status, out, err = self.run_bridge(self.ca, "wrong-secret", 20)
        self.assertEqual(status, 3, out + err)
        self.assertIn("refused the login", err)
        self.assertNotIn("connected to the broker", out)
        self.assertNotIn("wrong-secret", out + err)

    def test_a_broker_whose_certificate_the_ca_did_not_sign_is_not_trusted(self):
        status, out, err = self.run_bridge(self.other_ca, "right-secret", 3)
        self.assertEqual(status, 0, err)
        self.assertNotIn("connected to the broker", out)
        self.assertIn("cannot connect to the broker 127.0.0.1", err)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("--client", "--host", "--broker", "--sub", "--pub"):
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
