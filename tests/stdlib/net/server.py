#!/usr/bin/python3
"""Serves TLS handshakes on 127.0.0.1 with each certificate named on the command line
(pem:key pairs) and prints "name=port" for each once all are listening."""
import socket
import ssl
import sys
import threading


def serve(sock, ctx):
    while True:
        conn, _ = sock.accept()
        try:
            with ctx.wrap_socket(conn, server_side=True) as tls:
                tls.recv(1)
        except (OSError, ssl.SSLError):
            pass


def main():
    ports = []
    for arg in sys.argv[1:]:
        name, pem, key = arg.split(":")
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(pem, key)
        sock = socket.socket()
        sock.bind(("127.0.0.1", 0))
        sock.listen(16)
        ports.append("%s=%d" % (name, sock.getsockname()[1]))
        threading.Thread(target=serve, args=(sock, ctx), daemon=True).start()
    print(" ".join(ports), flush=True)
    threading.Event().wait()


main()
