"""The network test as a user runs it from the tray, with a scripted stand-in for the engine on loopback: the
rows, the header, the button and the details as the run goes, cancel and close during a task, the question when
a connection is up, and the log lines at the end."""

import json
import os
import signal
import socket
import subprocess
import time
from pathlib import Path

import harness
from ctlrun import Ctl, ctl_binary, parse_lines
from guitest import SignInTest, client_beside
from harness import wait_until

STANDIN = harness.REPO / "tests" / "helpers" / "fake-engine"
SIGNED_IN = "UserName=demo@sorvane.example\nUserPassword=demo-password\n"
TITLE = "^SorvaneVPN Network Test$"
# Up at once; stops when asked, with the stop line last in its log.
CONNECTS = "state WAIT\nstate CONNECTED\nwait-stop\n"


class NetworkTestDialogTest(SignInTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.with_standin = client_beside(Path(cls.tmp.name) / "standin", STANDIN)

    def setUp(self):
        super().setUp()
        self.set_faults({})

    def set_faults(self, faults):
        state = Path(self.service.endpoints["state"])
        tmp = state / "faults.json.tmp"
        tmp.write_text(json.dumps(faults))
        os.replace(tmp, state / "faults.json")

    def start(self, script=CONNECTS, settings=SIGNED_IN):
        home = self.new_home()
        home.write_settings(settings)
        (home.root / "engine-script").write_text(script)
        env = dict(self.service.client_env(), SORVANE_FAKE_ENGINE_SCRIPT=str(home.root / "engine-script"))
        client = harness.Client(self.desktop, self.with_standin, home, env)
        self.clients.append(client)
        client.wait_log("Using local connection", timeout=20)
        return client

    def open_test(self, client):
        client.choose_menu("Help", "Network Test")
        return self.desktop.find_window(TITLE, timeout=10, pid=client.pid)

    def read_dialog(self, window, name):
        return self.desktop.read_text(self.shot(name, box=self.desktop.geometry(window)))

    def wait_dialog_says(self, window, phrase, name, timeout=40):
        if not harness.has_ocr():
            self.skipTest("no OCR")
        seen = {}

        def says():
            seen["text"] = self.read_dialog(window, name)
            return phrase.lower() in " ".join(seen["text"].split()).lower()
        wait_until(says, timeout, interval=0.5, what=f"the dialog to say {phrase!r}")
        return seen["text"]

    def wait_trial_launch(self, client, timeout=40):
        client.wait_log("status_log.dat.test", timeout=timeout)

    def test_a_run_with_the_verify_page_answering_0_ends_with_its_warning(self):
        # On loopback the verify page answers "0": the warning, and the run goes on to the end.
        client = self.start()
        dialog = self.open_test(client)
        self.wait_dialog_says(dialog, "All tests finished execution", "network-test-finished", timeout=60)
        self.assertNotIn("Network test execution", client.log_text())
        self.desktop.press(dialog, "Return")  # Close
        client.wait_log("Network test execution OK, log: ", timeout=10)
        run = client.log_text().split("Network test execution OK, log: ")[1]
        self.assert_in_order(run, "(1) No error connecting to https://", "(2) No user-defined proxy on proxy test",
                             "(3) No error fetching proxy list from Sorvane's server.",
                             "(4) Testing VPN connection to: ", "(4) VPN connection reached status: CONNECTED",
                             "(4) No error connecting to the VPN server",
                             "(5) Warning: The page loaded but reports a different IP than the VPN server.",
                             "(6) Correctly disconnected from the VPN",
                             "(7) No error connecting to https://")
        self.assertNotIn("demo-password", run)
        self.assertFalse((client.home.user_folder / "status_log.dat.test").exists())
        # The trial's end was only logged, and its stop request withdrawn.
        self.assertIn("Testing VPN - ignore exit.", client.log_text())
        self.assertNotIn("calling ProcessVPNExit", client.log_text())

    def test_the_command_line_runs_the_menus_test_and_hears_each_item_as_it_ends(self):
        client = self.start()
        ctl = Ctl(self.desktop, client.home)
        follower = subprocess.Popen([str(ctl_binary()), "network-test", "--json"], env=ctl.env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True)
        try:
            # The same dialog as from the menu, there for the user.
            dialog = self.desktop.find_window(TITLE, timeout=10, pid=client.pid)
            out, err = follower.communicate(timeout=90)
        finally:
            if follower.poll() is None:
                follower.kill()
                follower.wait()
        self.assertEqual(follower.returncode, 0, err)
        lines = parse_lines(out)
        items = [line for line in lines if line["type"] == "network-test-item"]
        self.assertEqual([item["index"] for item in items], list(range(7)))
        self.assertEqual([item["status"] for item in items],
                         ["passed", "passed", "passed", "passed", "warning", "passed", "passed"])
        self.assertIn("reports a different IP", items[4]["message"])
        self.assertEqual(lines[-1], {"version": 1, "type": "network-test-end", "ok": True, "completed": True})
        self.assertNotIn("demo-password", out)
        # A second run while the dialog is open is refused; the dialog comes forward instead.
        done = ctl.run("network-test")
        self.assertEqual(done.returncode, 1, done)
        self.desktop.press(dialog, "Return")  # Close
        client.wait_log("Network test execution OK, log: ", timeout=10)

    def test_cancel_while_the_trial_engine_waits(self):
        client = self.start(script="state WAIT\nwait-stop\n")
        dialog = self.open_test(client)
        self.wait_trial_launch(client)
        time.sleep(2)
        self.desktop.press(dialog, "Return")  # Cancel
        self.wait_dialog_says(dialog, "The test was interrupted by the user", "network-test-cancelled")
        # The trial engine was told to stop; its end reaches nobody's connection.
        client.wait_log("Testing VPN - ignore exit.", timeout=15)
        self.desktop.press(dialog, "Return")  # Close
        client.wait_log("Network test execution OK, log: ", timeout=10)
        log = client.log_text()
        self.assertIn("(4) VPN connection reached status: WAIT", log)
        self.assertIn("(4) The connection to the VPN server was cancelled by the user", log)
        self.assertNotIn("calling ProcessVPNExit", log)

    def test_an_engine_that_ends_before_connected_fails_its_row(self):
        client = self.start(script="state WAIT\nsleep 1\nexit 1\n")
        dialog = self.open_test(client)
        self.wait_dialog_says(dialog, "One of the tests reported an error", "network-test-error")
        self.desktop.press(dialog, "Return")
        client.wait_log("Network test execution ERROR, log: ", timeout=10)
        self.assertIn('(4) Error connecting to VPN server - process returned 1, last status was "WAIT"',
                      client.log_text())

    def test_closing_the_window_during_a_task_ends_the_dialog_once_the_task_stops(self):
        # The page load through the tunnel waits 3 s between tries; the close cuts that short.
        self.set_faults({"verify": {"close": True}})
        client = self.start()
        dialog = self.open_test(client)
        self.wait_trial_launch(client)
        time.sleep(3)
        self.desktop.press(dialog, "alt+F4")  # as the window manager's close button
        client.wait_log("Network test execution OK, log: ", timeout=15)
        wait_until(lambda: not self.desktop.search("--name", TITLE), 10, what="the dialog to close")
        log = client.log_text()
        self.assertIn("(5) Web page load error, waiting 3 seconds for retry", log)
        self.assertIn("(5) The operation was cancelled by the user", log)
        # The tunnel that was up is stopped with the dialog.
        client.wait_log("Testing VPN - ignore exit.", timeout=15)
        self.assertIn("The network test ended with its trial VPN engine running: stopping it.", log)

    def test_cancel_during_a_page_load_ends_at_once_and_stops_the_tunnel(self):
        # Cancel lands in the 3 s wait between two loads of the verify page, which it cuts short.
        self.set_faults({"verify": {"close": True}})
        client = self.start()
        dialog = self.open_test(client)
        self.wait_trial_launch(client)
        time.sleep(3)
        self.desktop.press(dialog, "Return")  # Cancel
        self.wait_dialog_says(dialog, "The test was interrupted by the user", "network-test-cancel-threaded", timeout=8)
        self.desktop.press(dialog, "Return")  # Close
        client.wait_log("Network test execution OK, log: ", timeout=10)
        run = client.log_text().split("Network test execution OK, log: ")[1]
        self.assert_in_order(run, "(5) Web page load error, waiting 3 seconds for retry",
                             "(5) The operation was cancelled by the user")
        self.assertNotIn("(6)", run)
        client.wait_log("Testing VPN - ignore exit.", timeout=15)

    def test_a_signal_during_a_run_ends_the_program_cleanly_with_no_engine_left(self):
        client = self.start()
        self.open_test(client)
        self.wait_trial_launch(client)
        time.sleep(2.5)  # the tunnel is up, the page load runs
        client.send(signal.SIGTERM)
        self.assertEqual(client.wait_exit(30), 0)
        log = client.log_text()
        self.assertIn("Network test execution OK, log: ", log)
        self.assertIn("Preparing shutdown sequence...", log)
        wait_until(lambda: not self.standins_running(), 10, what="the stand-in engine to end")

    def standins_running(self):
        found = []
        for proc in Path("/proc").iterdir():
            try:
                if str(self.with_standin.parent).encode() in (proc / "cmdline").read_bytes():
                    found.append(proc.name)
            except OSError:
                pass
        return found

    def test_a_proxy_that_refuses_connect_gets_the_connect_advice(self):
        # tinyproxy lets plain requests through and CONNECT only to port 443, where nothing of the service is.
        folder = Path(self.tmp.name) / f"proxy-{self.id().rsplit('.', 1)[1]}"
        folder.mkdir(exist_ok=True)
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        (folder / "tinyproxy.conf").write_text(f"Port {port}\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\n"
                                               "ConnectPort 443\n")
        proxy = subprocess.Popen(["tinyproxy", "-d", "-c", str(folder / "tinyproxy.conf")],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_until(lambda: socket.socket().connect_ex(("127.0.0.1", port)) == 0, 10, what="the proxy")
            client = self.start(settings=SIGNED_IN + f"ProxyEnabled=Yes\nProxyType=HTTP\nProxyHost=127.0.0.1\n"
                                                     f"ProxyPort={port}\n")
            dialog = self.open_test(client)
            self.wait_dialog_says(dialog, "One of the tests reported an error", "network-test-connect-refused")
            self.desktop.press(dialog, "Return")
            client.wait_log("Network test execution ERROR, log: ", timeout=10)
        finally:
            proxy.terminate()
            proxy.wait(10)
        run = client.log_text().split("Network test execution ERROR, log: ")[1]
        self.assert_in_order(run, "(1) No error connecting to https://",
                             "(2) Error connecting to https://",
                             "(3) No error connecting to Sorvane via HTTP using the user-defined proxy.",
                             "Error connecting to Sorvane via HTTPS using the user-defined proxy: ",
                             "It appears the proxy CONNECT method which is required for SorvaneVPN to function is "
                             "disallowed")
        self.assertNotIn("(4)", run)

    def test_an_engine_log_without_the_stop_line_fails_the_disconnect_after_10_seconds(self):
        # Up, then gone on its own while the page loads (slowly), before the stop: its log never names SIGTERM.
        self.set_faults({"verify": {"delay": 4}})
        client = self.start(script="state CONNECTED\nsleep 1.5\nexit 0\n")
        dialog = self.open_test(client)
        self.wait_dialog_says(dialog, "One of the tests reported an error", "network-test-no-stop-line", timeout=60)
        self.desktop.press(dialog, "Return")
        client.wait_log("Network test execution ERROR, log: ", timeout=10)
        run = client.log_text().split("Network test execution ERROR, log: ")[1]
        self.assert_in_order(run, "(4) No error connecting to the VPN server",
                             "(6) The VPN didn't receive the close event in 10 seconds.")
        self.assertNotIn("(7)", run)

    def test_an_active_connection_is_left_alone_unless_the_user_agrees(self):
        client = self.start(settings=SIGNED_IN + "AutoRestoreProxy=Yes\nRecentConnectionsKey=101\n")
        client.wait_log("connected via Germany", timeout=30)
        client.choose_menu("Help", "Network Test")
        box = self.desktop.find_window("^VPN connection is currently active$", timeout=10, pid=client.pid)
        self.desktop.press(box, "Escape")
        client.wait_log("*CANCEL", timeout=5)
        self.assert_no_window(TITLE)
