"""A real SMTP server for the demo, the client tests and the end-to-end tests: aiosmtpd on a loopback port, optionally
with TLS from the first byte or STARTTLS required, and AUTH LOGIN / AUTH PLAIN required, optionally refusing chosen
recipients, optionally holding each message a while before it is taken and answered, optionally closing each
connection after a number of messages. Each message received is saved in --out as message-N.eml (the content bytes as received,
dot-stuffing undone), then message-N.env (the sender and the recipients, one a line), which marks the
message complete. Prints "READY <port>" (and writes the port to --port-file) once listening; stops on
SIGTERM or SIGINT. Run it with /usr/bin/python3, where Debian's python3-aiosmtpd lives."""
import argparse
import asyncio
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
    def __init__(self, out, refused, delay, close_after):
        self.out = out
        self.refused = refused  # address (lower case) -> full reply line
        self.delay = delay  # seconds before a message is taken and answered
        self.close_after = close_after  # messages a connection carries before the server closes it; 0: no limit
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        reply = self.refused.get(address.lower())
        if reply:
            return reply
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.delay:
            await asyncio.sleep(self.delay)
        self.count += 1
        path = os.path.join(self.out, "message-%d" % self.count)
        with open(path + ".eml", "wb") as f:
            f.write(envelope.original_content)
        with open(path + ".tmp", "w") as f:
            f.write("\n".join([envelope.mail_from] + envelope.rcpt_tos) + "\n")
        os.rename(path + ".tmp", path + ".env")
        session.qvn_messages = getattr(session, "qvn_messages", 0) + 1
        if self.close_after and session.qvn_messages >= self.close_after:
            # Runs once the reply below is written: the client reads it, then the end of the connection.
            asyncio.get_running_loop().call_soon(server.transport.close)
        return "250 Message accepted for delivery"


def main():
    warnings.simplefilter("ignore")  # AUTH without TLS is what the plain-text runs exercise
    logging.disable(logging.CRITICAL)
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--port", type=int, default=0, help="0: a free port")
    parser.add_argument("--port-file")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--starttls", action="store_true",
                        help="with --cert: plain text first, STARTTLS offered and required (no TLS from the first byte)")
    parser.add_argument("--auth", help="user:password; AUTH becomes required")
    parser.add_argument("--refuse", action="append", default=[],
                        help="ADDRESS=REPLY, e.g. nobody@x.example='550 5.1.1 No such user'")
    parser.add_argument("--delay", type=float, default=0,
                        help="seconds to hold each message before taking and answering it")
    parser.add_argument("--close-after", type=int, default=0,
                        help="close each connection after answering its Nth message")
    args = parser.parse_args()

    port = args.port
    if port == 0:
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()

    refused = {}
    for item in args.refuse:
        address, reply = item.split("=", 1)
        refused[address.lower()] = reply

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

    if args.starttls:
        kwargs.update(tls_context=ssl_context, require_starttls=True)
        ssl_context = None
    controller = Controller(Store(args.out, refused, args.delay, args.close_after), hostname="127.0.0.1", port=port, ssl_context=ssl_context,
                            server_hostname="localhost", **kwargs)
    controller.start()
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write("%d\n" % port)
        os.rename(args.port_file + ".tmp", args.port_file)
    print("READY %d" % port, flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()
    controller.stop()


if __name__ == "__main__":
    main()
