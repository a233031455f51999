#!/usr/bin/env python3
"""An MTProto peer that is not ours: Telethon's own key exchange and encrypted session (its MTProto
layer only, no API calls) against a server on 127.0.0.1.
Usage: telethon_peer.py PORT PUBLIC_KEY_PEM [MTPROXY_CLASS SECRET_HEX]

With MTPROXY_CLASS (ConnectionTcpMTProxyAbridged, ConnectionTcpMTProxyIntermediate or
ConnectionTcpMTProxyRandomizedIntermediate) the server is reached as an MTProto proxy on PORT with
that secret, through Telethon's own MTProxy connection class.

Prints "auth_key <hex sha1 of the key>" and "pong <ping_id>" and exits 0 when both steps succeed."""
import asyncio
import hashlib
import logging
import random
import sys

from telethon.crypto import AuthKey, rsa
from telethon.network import authenticator
from telethon.network import connection as connections
from telethon.network.connection import ConnectionTcpIntermediate
from telethon.network.mtprotoplainsender import MTProtoPlainSender
from telethon.network.mtprotosender import MTProtoSender
from telethon.tl.functions import PingRequest


class Loggers(dict):
    def __missing__(self, key):
        return logging.getLogger(key)


async def main(port, pem, mtproxy_class=None, secret=None):
    loggers = Loggers()
    # Only the server we started is trusted for this run.
    rsa._server_keys.clear()
    rsa.add_key(pem, old=False)

    def make_connection():
        if mtproxy_class is None:
            return ConnectionTcpIntermediate('127.0.0.1', port, dc_id=2, loggers=loggers)
        kind = getattr(connections, mtproxy_class)
        # The address given first is where Telegram would be; the proxy tuple is what is dialled.
        return kind('127.0.0.1', port, dc_id=2, loggers=loggers, proxy=('127.0.0.1', port, secret))

    connection = make_connection()
    await connection.connect(timeout=10)
    plain = MTProtoPlainSender(connection, loggers=loggers)
    key, time_offset = await authenticator.do_authentication(plain)
    await connection.disconnect()
    print('auth_key', hashlib.sha1(key.key).hexdigest(), 'offset', time_offset, flush=True)

    sender = MTProtoSender(AuthKey(key.key), loggers=loggers, retries=1, auto_reconnect=False,
                           connect_timeout=10)
    await sender.connect(make_connection())
    ping_id = random.randrange(1, 2 ** 62)
    pong = await asyncio.wait_for(sender.send(PingRequest(ping_id=ping_id)), 15)
    await sender.disconnect()
    if pong.ping_id != ping_id:
        print('pong for another ping', pong.ping_id, flush=True)
        return 1
    print('pong', pong.ping_id, flush=True)
    return 0


if __name__ == '__main__':
    if len(sys.argv) not in (3, 5):
        print(__doc__)
        sys.exit(2)
    with open(sys.argv[2]) as f:
        public_key = f.read()
    sys.exit(asyncio.run(main(int(sys.argv[1]), public_key, *sys.argv[3:])))
