"""One instance per user: a second start brings the first forward, or says why it can't."""

import signal

from guitest import BANNER, UP_AND_RUNNING, GuiTest
from harness import wait_until

RAISED = "Another start asked this instance to come forward."
ALREADY_RUNNING = "^SorvaneVPN is already running$"


class SingleInstanceTest(GuiTest):
    def test_second_start_raises_the_first_and_ends_without_a_box(self):
        home = self.new_home()
        first = self.start_ready(home)

        second = self.start(home)
        # A box would keep it waiting for a click: ending by itself shows there is none.
        self.assertEqual(second.wait_exit(10), 255, second.describe())
        log = first.wait_log(RAISED, timeout=5)

        self.assertTrue(first.alive())
        # The second start must leave the first's log alone.
        self.assertRegex(log, BANNER)
        self.assertIn(UP_AND_RUNNING, log)
        self.assertFalse(home.old_log.exists())
        self.assert_no_window(ALREADY_RUNNING)

        # Coming forward opens the first one's tray menu.
        wait_until(lambda: self.desktop.windows_of(first.pid, "POPUP_MENU"), 5,
                   what="the raised instance's tray menu")

    def test_first_instance_that_does_not_answer_gives_a_box(self):
        def stop_it(first, home):
            first.send(signal.SIGSTOP)

        def remove_socket(first, home):
            sockets = home.sockets()
            self.assertEqual(len(sockets), 1, "the instance socket is missing")
            sockets[0].unlink()

        for name, silence in (("stopped", stop_it), ("socket removed", remove_socket)):
            with self.subTest(first=name):
                self.stop_clients()
                home = self.new_home()
                first = self.start_ready(home)
                silence(first, home)

                second = self.start(home)
                box = self.desktop.find_window(ALREADY_RUNNING, timeout=15, pid=second.pid)
                if name == "stopped":
                    picture = self.shot("already-running", window=box)
                    self.assert_picture_says(picture, "another instance of SorvaneVPN running")
                self.assertTrue(second.alive(), "the second start did not wait for the box to be dismissed")

                self.desktop.press(box, "Return")
                self.assertEqual(second.wait_exit(10), 255, second.describe())
                self.assertNotIn(RAISED, first.log_text())

                first.send(signal.SIGCONT)
                self.assertTrue(first.alive())
