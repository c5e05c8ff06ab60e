#!/usr/bin/python3
"""A mail server on loopback for the tests (Debian's python3-aiosmtpd).

Listens on 127.0.0.1, on a free port that it prints as "PORT <n>" once it accepts connections,
and stores every message it accepts as <out>/<n>.json: the envelope, the headers as received, the
subject and the body decoded by Python's e-mail parser, whether the session was encrypted and the
login it used. It runs until it is ended.

  --smtps CERT KEY      TLS from the start (smtps://)
  --starttls CERT KEY   STARTTLS offered and required before MAIL
  --auth USER:PASSWORD  a login required (the only one accepted)
  --reject CODE         every RCPT answered with this code
"""
import argparse
import asyncio
import email
import email.header
import email.policy
import json
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--smtps", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--starttls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--auth")
    parser.add_argument("--reject", type=int)
    args = parser.parse_args()

    def context(pair):
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(pair[0], pair[1])
        return ctx

    count = [0]

    class Handler:
        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            if args.reject:
                return f"{args.reject} 5.1.1 refused by the test server"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            raw = envelope.original_content or envelope.content
            message = email.message_from_bytes(raw, policy=email.policy.default)
            body = message.get_body(preferencelist=("plain",))
            record = {
                "mail_from": envelope.mail_from,
                "rcpt_tos": envelope.rcpt_tos,
                "raw_headers": raw.split(b"\r\n\r\n", 1)[0].decode("utf-8", "replace"),
                "subject": str(email.header.make_header(email.header.decode_header(message["Subject"] or ""))),
                "headers": [[k, str(v)] for k, v in message.items()],
                "body": body.get_content() if body is not None else "",
                "tls": session.ssl is not None or args.smtps is not None,
                "login": session.auth_data.login.decode() if isinstance(session.auth_data, LoginPassword) else None,
            }
            count[0] += 1
            path = os.path.join(args.out, f"{count[0]:03d}.json")
            with open(path + ".tmp", "w", encoding="utf-8") as f:
                json.dump(record, f)
            os.rename(path + ".tmp", path)
            return "250 Message accepted"

    def authenticator(server, session, envelope, mechanism, auth_data):
        if args.auth and isinstance(auth_data, LoginPassword):
            user, password = args.auth.split(":", 1)
            if auth_data.login == user.encode() and auth_data.password == password.encode():
                return AuthResult(success=True, auth_data=auth_data)
        return AuthResult(success=False, handled=False)

    def factory():
        return SMTP(
            Handler(),
            hostname="smtp-sink.test",
            tls_context=context(args.starttls) if args.starttls else None,
            require_starttls=bool(args.starttls),
            authenticator=authenticator if args.auth else None,
            auth_required=bool(args.auth),
            auth_require_tls=not args.smtps,
        )

    loop = asyncio.new_event_loop()
    server = loop.run_until_complete(
        loop.create_server(factory, host="127.0.0.1", port=0, ssl=context(args.smtps) if args.smtps else None)
    )
    print("PORT", server.sockets[0].getsockname()[1], flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    sys.exit(main())
