"""A real SMTP server for the client's end-to-end tests: aiosmtpd on a loopback port, optionally with
TLS from the first byte and AUTH LOGIN / AUTH PLAIN. Each message received is written to --out as
message-N.eml (the content bytes as received, dot-stuffing undone) and then message-N.env (the sender and
the recipients, one a line). Prints "READY <port>" once listening; stops on SIGTERM."""
import argparse
import logging
import os
import signal
import socket
import ssl
import threading
import warnings

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


class Store:
    def __init__(self, out):
        self.out = out
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        path = os.path.join(self.out, "message-%d" % self.count)
        with open(path + ".eml", "wb") as f:
            f.write(envelope.original_content)
        with open(path + ".tmp", "w") as f:
            f.write("\n".join([envelope.mail_from] + envelope.rcpt_tos) + "\n")
        os.rename(path + ".tmp", path + ".env")
        return "250 Message accepted for delivery"


def main():
    warnings.simplefilter("ignore")  # AUTH without TLS is what the plain-text tests exercise
    logging.disable(logging.CRITICAL)
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--auth", help="user:password; AUTH becomes required")
    args = parser.parse_args()

    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()

    kwargs = {}
    if args.auth:
        user, password = args.auth.split(":", 1)

        def authenticator(server, session, envelope, mechanism, auth_data):
            ok = (isinstance(auth_data, LoginPassword) and auth_data.login == user.encode()
                  and auth_data.password == password.encode())
            return AuthResult(success=ok, handled=False)

        kwargs.update(authenticator=authenticator, auth_required=True, auth_require_tls=False)
    ssl_context = None
    if args.cert:
        ssl_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ssl_context.load_cert_chain(args.cert, args.key)

    controller = Controller(Store(args.out), hostname="127.0.0.1", port=port, ssl_context=ssl_context,
                            server_hostname="localhost", **kwargs)
    controller.start()
    print("READY %d" % port, flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    stop.wait()
    controller.stop()


if __name__ == "__main__":
    main()
