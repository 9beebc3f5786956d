"""Damaged or unusable files and folders: the program copes and tells the user."""

import os

from guitest import UP_AND_RUNNING, GuiTest

OLD_NAME = "DerereDUZ.ini"

GARBLED_SETTINGS = (
    b"MaxRecentConnections=7\n"
    b"\x00\x01\x02\xfe\xff\x80\x9c binary junk \x00\x1b[2J\n"
    b"a line without an equals sign\n"
    b"ProxyHost=proxy.example\n"
    + b"Z" * (4 * 1024 * 1024) + b"\n"
    b"=a value without a key\n"
    b"\xff\xfe\xfdjunk=\x00\x01\x02\n"
    b"TrafficAlert=40\n"
)


class SettingsFileTest(GuiTest):
    def test_garbled_settings_keep_the_readable_keys(self):
        home = self.new_home()
        home.write_settings(GARBLED_SETTINGS)
        client = self.start_ready(home)
        self.assert_only_tray_icon(client)

        self.assertEqual(client.exit_from_menu(), 0, client.describe())
        kept = home.read_settings()
        for key, value in (("MaxRecentConnections", "7"), ("ProxyHost", "proxy.example"), ("TrafficAlert", "40"),
                           ("TalDllLogOptions", "0")):
            self.assertEqual(kept.get(key), value, f"{key} after the run; file holds {sorted(kept)}")
        self.assert_mode(home.settings, 0o600)

    def test_settings_path_that_cannot_be_used_is_left_alone(self):
        def directory(path):
            path.mkdir()
            (path / "keep.txt").write_text("mine\n")

        def fifo(path):
            # Reading it would block the program for good.
            os.mkfifo(path, 0o600)

        def unreadable(path):
            path.write_text("TrafficAlert=40\n")
            path.chmod(0)

        cases = (
            # what stands at the settings path, the reason the log gives
            ("directory", directory, "not a regular file"),
            ("named pipe", fifo, "not a regular file"),
            ("unreadable file", unreadable, "Permission denied"),
        )
        for name, make, reason in cases:
            with self.subTest(settings_path=name):
                self.stop_clients()
                if name == "unreadable file" and os.geteuid() == 0:
                    self.skipTest("root reads any file")
                home = self.new_home()
                home.make_user_folder()
                make(home.settings)
                before = home.settings.lstat()

                client = self.start(home)
                box = self.desktop.find_window("^SorvaneVPN message$", timeout=10, pid=client.pid)
                if name == "directory":
                    picture = self.shot("settings-warning", window=box)
                    self.assert_picture_says(picture, "The settings file can't be used")
                log = client.wait_log("The settings file can't be used", timeout=5)
                self.assertIn(reason, log)
                self.assertNotIn(UP_AND_RUNNING, log, "it went on before the warning was dismissed")

                self.desktop.press(box, "Return")
                client.wait_ready()
                self.assertEqual(client.exit_from_menu(), 0, client.describe())

                after = home.settings.lstat()
                self.assertEqual((after.st_mode, after.st_size, after.st_mtime_ns),
                                 (before.st_mode, before.st_size, before.st_mtime_ns))
                if name == "directory":
                    self.assertEqual(sorted(p.name for p in home.settings.iterdir()), ["keep.txt"])
                    self.assertEqual((home.settings / "keep.txt").read_text(), "mine\n")
                self.assertEqual(sorted(p.name for p in home.user_folder.iterdir()),
                                 sorted([home.settings.name, home.log.name]))

    def test_settings_of_the_old_name_are_taken_over(self):
        cases = (
            # files before the start -> SorvaneVPN.ini's text afterwards, whether the old file remains
            ({OLD_NAME: "TrafficAlert=25\n"}, "TrafficAlert=25\n", False),
            ({OLD_NAME: "TrafficAlert=25\n", "SorvaneVPN.ini": "TrafficAlert=40\n"}, "TrafficAlert=40\n", True),
        )
        for before, after, old_remains in cases:
            with self.subTest(files=sorted(before)):
                self.stop_clients()
                home = self.new_home()
                for file_name, text in before.items():
                    os.chmod(home.write_settings(text, file_name), 0o644)

                client = self.start(home)
                log = client.wait_log(UP_AND_RUNNING)

                self.assertEqual(home.settings.read_text(), after)
                self.assert_mode(home.settings, 0o600)
                self.assertEqual((home.user_folder / OLD_NAME).exists(), old_remains)
                self.assertEqual("Settings taken over from the file of the old name." in log, not old_remains)


class UserFolderTest(GuiTest):
    def test_user_folder_that_cannot_be_made_stops_the_start_with_a_box(self):
        home = self.new_home()
        blocker = home.root / "plainfile"
        blocker.write_text("")
        home.config_home = blocker / "config"

        client = self.start(home)
        # The box comes after the program's five-second wait for the engine.
        box = self.desktop.find_window("^SorvaneVPN can't start$", timeout=15, pid=client.pid)
        picture = self.shot("cannot-start", window=box)
        self.assert_picture_says(picture, "Unable to open stdout file")
        self.assertTrue(client.alive(), "it ended before the box was dismissed")
        stderr = client.stderr()
        self.assertIn("SorvaneVPN: Unable to open stdout file - bailing out", stderr)
        self.assertIn(str(blocker), stderr)

        self.desktop.press(box, "Return")
        self.assertNotEqual(client.wait_exit(10), 0)
        self.assertTrue(blocker.is_file())
        self.assertEqual(blocker.read_text(), "")
