"""A crash: the dump, the log line, the engine told to stop, the settings flushed and the exit status; the next start
sends the dump and the log to the service, and scripts/crash-backtrace makes the received dump readable.

The crashes come from the crash on demand of test builds (SORVANE_CRASH_ON_DEMAND): SIGUSR2 crashes the client as
SORVANEVPN_TEST_CRASH says. A client built without it skips these tests."""

import os
import shutil
import signal
import subprocess
import zipfile
from pathlib import Path

import harness
from guitest import SignInTest, client_beside
from harness import wait_until

STANDIN = harness.REPO / "tests" / "helpers" / "fake-engine"
CONNECTED = "UserName=demo@sorvane.example\nUserPassword=demo-password\nAutoRestoreProxy=Yes\n" \
            "RecentConnectionsKey=101\n"
# exit(-5) as the parent sees it.
CRASH_STATUS = 251
SAVED = "********* Memory dump result: Correctly saved memory dump file"
EXIT_TIMEOUT = 15
SYMBOLIZER = harness.REPO / "scripts" / "crash-backtrace"


class CrashTest(SignInTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.binary = client_beside(Path(cls.tmp.name) / "standin", STANDIN)

    def start_crashable(self, kind, settings=CONNECTED, wrapper=()):
        home = self.new_home()
        home.write_settings(settings)
        script = home.root / "engine-script"
        script.write_text("state CONNECTED\nwait-stop\n")
        env = dict(self.service.client_env(), SORVANEVPN_TEST_CRASH=kind, SORVANE_FAKE_ENGINE_SCRIPT=str(script))
        client = harness.Client(self.desktop, self.binary, home, env, wrapper=wrapper)
        self.clients.append(client)
        log = client.wait_log("GUI is up and running", timeout=15)
        if "Crash on demand armed" not in log:
            self.skipTest("this client was built without the crash on demand (SORVANE_CRASH_ON_DEMAND)")
        return client

    def engine_log(self, client):
        path = client.home.user_folder / "sorvanevpnclient.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def crash(self, client):
        client.send(signal.SIGUSR2)
        # The engine hears the exit event while the client still waits for it.
        try:
            wait_until(lambda: "SIGTERM received" in self.engine_log(client), 5, what="the engine to be told to stop")
        except AssertionError as e:
            raise AssertionError(f"{e}\nengine log:\n{self.engine_log(client)}\n{client.describe()}") from None
        self.assertTrue(client.alive(), "the engine stopped only because the client ended")
        return client.wait_exit(EXIT_TIMEOUT)

    def test_crash_writes_the_dump_stops_the_engine_and_ends_with_minus_5(self):
        cases = (
            # kind, signal in the dump, the crashed thread is the main one
            ("main", "Signal: 11 (SIGSEGV)", True),
            ("worker", "Signal: 11 (SIGSEGV)", False),
            # Only an alternate stack lets the handler run at all.
            ("overflow", "Signal: 11 (SIGSEGV)", True),
            ("abort", "Signal: 6 (SIGABRT)", True),
        )
        for kind, signal_line, main in cases:
            with self.subTest(kind=kind):
                self.stop_clients()
                client = self.start_crashable(kind)
                client.wait_log("connected via Germany", timeout=30)
                self.assertEqual(self.crash(client), CRASH_STATUS, client.describe())

                log = client.log_text()
                self.assert_in_order(log, f"Crash on demand: {kind}", SAVED, "Preparing shutdown sequence...",
                                     "Shutdown after the crash done.")
                dump_path = client.home.user_folder / "memory_dump.dmp"
                self.assert_mode(dump_path, 0o600)
                dump = dump_path.read_text(errors="replace")
                self.assert_in_order(dump, "Versions:", signal_line, "Fault address: 0x", "Thread: ",
                                     "Backtrace:", "Memory map:", "End of dump")
                self.assertEqual("(main)" in dump.split("Thread: ", 1)[1].splitlines()[0], main, dump[:600])
                self.assertIn(str(self.binary), dump.split("Memory map:", 1)[1])
                settings = client.home.read_settings()
                self.assertEqual(settings.get("TalDllLogOptions"), "0", settings)
                # The engine's credentials file is gone with the shutdown.
                self.assertFalse((client.home.user_folder / "status_log.dat").exists())

    def test_a_second_crash_in_the_shutdown_ends_at_once(self):
        client = self.start_crashable("recursive")
        client.send(signal.SIGUSR2)
        self.assertEqual(client.wait_exit(EXIT_TIMEOUT), CRASH_STATUS, client.describe())
        log = client.log_text()
        self.assert_in_order(log, SAVED, "Recursive crash handler called. Bailing out")
        self.assertNotIn("Preparing shutdown sequence...", log.split(SAVED, 1)[1])

    def test_dump_folder_without_write_access(self):
        # Root writes anywhere: the client runs without that power here.
        wrapper = ()
        if os.geteuid() == 0:
            if not shutil.which("setpriv"):
                self.skipTest("setpriv is needed to run the client as root without CAP_DAC_OVERRIDE")
            wrapper = ("setpriv", "--inh-caps=-dac_override,-dac_read_search",
                       "--bounding-set=-dac_override,-dac_read_search", "--")
        client = self.start_crashable("main", settings="TrafficAlert=40\n", wrapper=wrapper)
        folder = client.home.user_folder
        folder.chmod(0o500)
        try:
            client.send(signal.SIGUSR2)
            self.assertEqual(client.wait_exit(EXIT_TIMEOUT), CRASH_STATUS, client.describe())
        finally:
            folder.chmod(0o700)
        self.assert_in_order(client.log_text(), "********* Memory dump result: Can't create dump file: Error 13\n",
                             "Preparing shutdown sequence...")
        self.assertFalse((folder / "memory_dump.dmp").exists())

    def test_next_start_sends_the_dump_and_the_log_and_the_backtrace_can_be_read(self):
        client = self.start_crashable("main", settings="TrafficAlert=40\n")
        self.assertEqual(self.crash_without_engine(client), CRASH_STATUS, client.describe())
        crashed_log = client.log_text()
        home = client.home
        received = Path(self.tmp.name) / "service" / "bugreports"
        before = set(received.glob("*.zip")) if received.exists() else set()

        again = harness.Client(self.desktop, self.binary, home, self.service.client_env())
        self.clients.append(again)
        again.wait_log("Debug info uploaded to kestrum server with default proxy info", timeout=20)
        # The files go right after the line is written.
        wait_until(lambda: not (home.user_folder / "memory_dump.dmp").exists()
                   and not list(home.user_folder.glob("sorvanevpn-gui_*.zip")), 5,
                   what="the sent dump and archive to be removed")

        archives = sorted(set(received.glob("*.zip")) - before)
        self.assertEqual(len(archives), 1, archives)
        self.assertRegex(archives[0].name, r"-sorvanevpn-gui_2\.9\.3_crash-\d+\.zip$")
        with zipfile.ZipFile(archives[0]) as archive:
            self.assertEqual(sorted(archive.namelist()), ["memory_dump.dmp", "sorvanevpngui.log"])
            self.assertEqual(archive.read("sorvanevpngui.log").decode(errors="replace"), crashed_log)
            dump = archive.read("memory_dump.dmp")
        dump_file = Path(self.tmp.name) / "received.dmp"
        dump_file.write_bytes(dump)

        readable = subprocess.run([str(SYMBOLIZER), str(dump_file)], capture_output=True, text=True, timeout=60)
        self.assertEqual(readable.returncode, 0, readable.stderr)
        self.assert_in_order(readable.stdout, "SIGSEGV", "CrashByNullWrite", "CrashOnDemand.cpp:")

    def crash_without_engine(self, client):
        client.send(signal.SIGUSR2)
        return client.wait_exit(EXIT_TIMEOUT)
