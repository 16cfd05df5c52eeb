"""A TLS server that plays a scripted part for the administration client's
tests: it accepts one connection, reads one whole HTTP request, then either
answers with the raw reply given (read from a file) or stays silent.

Usage: scripted_tls_peer.py CERT_PEM (reply REPLY_FILE | close REPLY_FILE | silent)
"close" ends the connection right after the reply.
Prints the port it listens on, then serves one connection and ends.
"""

import socket
import ssl
import sys
import time


def read_request(conn):
    data = bytearray()
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        if not piece:
            return
        data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        piece = conn.recv(65536)
        if not piece:
            return
        body += piece


def main():
    cert, mode = sys.argv[1], sys.argv[2]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    raw, _ = listener.accept()
    conn = context.wrap_socket(raw, server_side=True)
    read_request(conn)
    if mode == "silent":
        time.sleep(300)
        return
    with open(sys.argv[3], "rb") as f:
        conn.sendall(f.read())
    if mode == "close":
        conn.close()
        return
    # Keeps the connection until the client closes it.
    conn.settimeout(300)
    try:
        while conn.recv(65536):
            pass
    except (OSError, ssl.SSLError):
        pass


if __name__ == "__main__":
    main()
