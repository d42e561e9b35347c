"""The listening debugger ("-rdebug") and the outgoing connection
("-rconnect"): the start-up message, the credentials a front end must show,
where the listener binds, and front ends that fail or go away while the
program runs."""
import os
import signal
import socket
import stat
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from frontend import *  # noqa: E402,F401

BINARY = None

# Runs until the debugger sets K.
PROG = """10 PRINT ALL IS STDOUT
20 INTEGER K
30 FOR I=1 TO 2E8
40 IF K THEN 60
50 NEXT I
60 PRINT "K=";K
70 END
"""


class Listen(unittest.TestCase):
    def setUp(self):
        self.run_ = Run(BINARY, PROG)
        self.socks = []

    def tearDown(self):
        for s in self.socks:
            s.sock.close()
        self.run_.close()

    def connect(self, port):
        fe = self.run_.connect(port)
        self.socks.append(fe)
        return fe

    def token(self):
        with open(self.run_.token_file()) as f:
            return f.read().strip()

    def session(self, port, token):
        fe = self.connect(port)
        fe.startup(user_name(), token)
        fe.expect_ok()
        return fe

    def set_k_and_finish(self, fe, value="7"):
        ctx, v = fe.variables()
        st, r = fe.set_object(ctx, [v["K"][0]], value)
        self.assertEqual(st, OK)
        fe.cont(RUN)
        code, out, err = self.run_.finish()
        self.assertEqual(code, 0, err)
        self.assertIn("K= " + value, out)

    def test_wrong_token_is_refused_and_the_right_one_accepted(self):
        port = self.run_.start_listen()
        path = self.run_.token_file()
        st = os.stat(path)
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode), 0o700)
        tok = self.token()
        self.assertGreaterEqual(len(tok), 32)
        # The port is in a file beside the token for a front end to find.
        pf = self.run_.port_file()
        self.assertEqual(stat.S_IMODE(os.stat(pf).st_mode), 0o600)
        with open(pf) as f:
            self.assertEqual(f.read(), "%d\n" % port)
        refused = [(user_name(), "wrong"), (user_name(), tok[:-1]), (user_name(), tok + "x"),
                   ("nobody-else", tok), (user_name(), "")]
        for user, token in refused:
            fe = self.connect(port)
            fe.startup(user, token)
            self.assertEqual(fe.expect_error(), "Access denied", (user, token))
            with self.assertRaises(EOFError):
                fe.frame()
        # The numeric user id counts as the user's identity too.
        fe = self.connect(port)
        fe.startup(str(os.geteuid()), tok)
        fe.expect_ok()
        self.assertEqual(fe.location()[0], "T.PROG")
        self.set_k_and_finish(fe)
        log = self.run_.read_log()
        self.assertNotIn(tok, log)
        self.assertIn("startup: user_id = 'nobody-else'", log)
        self.assertFalse(os.path.exists(path), "the token file goes at exit")
        self.assertFalse(os.path.exists(pf))

    def test_authenticated_front_end_of_another_revision_ends_the_process(self):
        port = self.run_.start_listen()
        fe = self.connect(port)
        fe.startup(user_name(), self.token(), rev=1)
        self.assertEqual(fe.expect_error(), "Bad protocol revision")
        code, out, err = self.run_.finish()
        self.assertEqual(code, 1)
        self.assertNotIn("K=", out)

    def test_token_and_port_files_go_on_every_way_out(self):
        # Each way ends the process; the files must not outlive it.
        def kill_request(run, fe):
            fe.send(u16(KILL))

        def bad_revision(run, fe):
            fe.startup(user_name(), open(run.token_file()).read().strip(), rev=1)
            self.assertEqual(fe.expect_error(), "Bad protocol revision")

        def termination_signal(run, fe):
            run.proc.send_signal(signal.SIGTERM)

        def normal_end(run, fe):
            ctx, v = fe.variables()
            self.assertEqual(fe.set_object(ctx, [v["K"][0]], "1")[0], OK)
            fe.cont(RUN)

        cases = [("kill", kill_request, True, 1), ("revision", bad_revision, False, 1),
                 ("SIGTERM", termination_signal, True, 1), ("end", normal_end, True, 0)]
        for name, action, logon, status in cases:
            with self.subTest(name):
                run = Run(BINARY, PROG)
                try:
                    port = run.start_listen()
                    files = [run.token_file(), run.port_file()]
                    self.assertTrue(all(os.path.exists(f) for f in files))
                    fe = run.connect(port)
                    if logon:
                        fe.startup(user_name(), open(run.token_file()).read().strip())
                        fe.expect_ok()
                    action(run, fe)
                    self.assertEqual(run.finish()[0], status)
                    self.assertEqual([f for f in files if os.path.exists(f)], [])
                    fe.sock.close()
                finally:
                    run.close()

    def test_startup_checks(self):
        # Each refusal of an authenticated front end ends the process, so
        # each case gets a process of its own.
        cases = [({"order": 1111}, "Unsupported byte order"),
                 ({"charset": "UTF-8"}, "Unsupported charset mapping")]
        for kw, text in cases:
            with self.subTest(text):
                run = Run(BINARY, PROG)
                try:
                    port = run.start_listen()
                    fe = run.connect(port)
                    with open(run.token_file()) as f:
                        fe.startup(user_name(), f.read().strip(), **kw)
                    self.assertEqual(fe.expect_error(), text)
                    self.assertEqual(run.finish()[0], 1)
                    fe.sock.close()
                finally:
                    run.close()

    def test_token_from_the_settings(self):
        self.run_.settings("[RemoteDebug]\nToken = s3cret-Token\n")
        port = self.run_.start_listen()
        self.assertFalse(os.path.exists(self.run_.token_file()))
        self.assertTrue(os.path.exists(self.run_.port_file()))
        fe = self.connect(port)
        fe.startup(user_name(), "s3cret-token")
        self.assertEqual(fe.expect_error(), "Access denied")
        fe = self.session(port, "s3cret-Token")
        self.set_k_and_finish(fe, "3")
        self.assertNotIn("s3cret", self.run_.read_log())

    def test_listener_binds_to_loopback(self):
        port = self.run_.start_listen()
        with open("/proc/%d/net/tcp" % self.run_.proc.pid) as f:
            rows = [l.split() for l in f.read().splitlines()[1:]]
        local = [r[1] for r in rows if r[3] == "0A"]   # listening sockets
        self.assertIn("0100007F:%04X" % port, local)
        fe = self.session(port, self.token())
        self.set_k_and_finish(fe)

    def test_silent_connection_is_dropped_after_the_read_limit(self):
        self.run_.settings("[RemoteDebug]\nReadTimeout = 1\n")
        port = self.run_.start_listen()
        idle = self.connect(port)
        time.sleep(1.6)
        fe = self.session(port, self.token())
        with self.assertRaises(EOFError):
            idle.frame(timeout=5)
        self.set_k_and_finish(fe)

    def test_half_a_message_does_not_hold_the_program(self):
        self.run_.settings("[RemoteDebug]\nReadTimeout = 1\n")
        port = self.run_.start_listen()
        slow = self.connect(port)
        slow.send_raw(u32(40) + u16(2))
        with self.assertRaises(EOFError):
            slow.frame(timeout=10)
        fe = self.session(port, self.token())
        self.set_k_and_finish(fe)

    def test_front_end_leaving_while_the_program_runs(self):
        port = self.run_.start_listen()
        fe = self.session(port, self.token())
        self.assertEqual(fe.location()[0], "T.PROG")
        fe.cont(RUN)
        # Break stops the running program, which then says where it is.
        time.sleep(0.1)
        fe.send(u16(BREAK))
        f, seg, line = fe.read_location()
        self.assertIn(line, (2, 3, 4))
        fe.cont(RUN)
        time.sleep(0.2)
        fe.sock.close()
        self.socks.remove(fe)
        time.sleep(0.2)
        self.assertIsNone(self.run_.proc.poll(), "the program runs on")
        fe = self.session(port, self.token())
        self.set_k_and_finish(fe, "9")

    def test_bad_listen_address_setting(self):
        self.run_.settings("[RemoteDebug]\nAddress = no-such-address\n")
        proc = self.run_.start(["-rdebug", "T"])
        code, out, err = self.run_.finish()
        self.assertEqual(code, 1)
        self.assertIn("Unable to create remote debug socket", self.run_.read_log())


class Connect(unittest.TestCase):
    def test_connect_to_front_end(self):
        run = Run(BINARY, PROG)
        srv = socket.socket()
        try:
            srv.bind(("127.0.0.1", 0))
            srv.listen(1)
            srv.settimeout(15)
            run.start(["-rconnect", "127.0.0.1:%d" % srv.getsockname()[1], "T"])
            conn, _ = srv.accept()
            fe = Frontend(conn)
            # No start-up message on an outgoing connection: the program
            # stops at its first line and says where.
            self.assertEqual(fe.read_location(), ("T.PROG", 0, 0))
            ctx, v = fe.variables()
            self.assertEqual(fe.set_object(ctx, [v["K"][0]], "4")[0], OK)
            fe.cont(RUN)
            code, out, err = run.finish()
            self.assertEqual(code, 0)
            self.assertIn("K= 4", out)
            conn.close()
        finally:
            srv.close()
            run.close()


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
