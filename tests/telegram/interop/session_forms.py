#!/usr/bin/env python3
"""Session forms written and read by code that is not ours, for the import tests.

Telethon's own StringSession and SQLiteSession (Debian's python3-telethon) for the form this
program keeps; the other Python client's SQLite file and strings, and a Telegram Desktop tdata
folder, built here from their published layouts with the standard library (and Telethon's AES-IGE).

  telethon-string-out DC IP PORT KEYHEX      prints Telethon's string of that session
  telethon-string-in STRING                  prints "DC IP PORT KEYHEX" as Telethon reads it
  telethon-sqlite-out PATH DC IP PORT KEYHEX writes PATH.session with Telethon's SQLiteSession
  telethon-sqlite-in PATH                    prints "DC IP PORT KEYHEX" of PATH.session
  other-sqlite PATH DC KEYHEX USER [API_ID]  the other client's file (no API_ID: its first layout)
  other-string FORM DC KEYHEX USER [API_ID]  FORM old, old64 or new
  tdata FOLDER PASSCODE DC:USER:KEYHEX...    one account per triple
"""
import base64
import hashlib
import os
import sqlite3
import struct
import sys


def key_of(text):
    key = bytes.fromhex(text)
    assert len(key) == 256
    return key


def telethon_string_out(dc, ip, port, key):
    from telethon.crypto import AuthKey
    from telethon.sessions import StringSession
    session = StringSession()
    session.set_dc(int(dc), ip, int(port))
    session.auth_key = AuthKey(key_of(key))
    print(session.save())


def telethon_string_in(text):
    from telethon.sessions import StringSession
    session = StringSession(text)
    print(session.dc_id, session.server_address, session.port, session.auth_key.key.hex())


def telethon_sqlite_out(path, dc, ip, port, key):
    from telethon.crypto import AuthKey
    from telethon.sessions import SQLiteSession
    session = SQLiteSession(path)
    session.set_dc(int(dc), ip, int(port))
    session.auth_key = AuthKey(key_of(key))
    session.save()
    session.close()


def telethon_sqlite_in(path):
    from telethon.sessions import SQLiteSession
    session = SQLiteSession(path)
    print(session.dc_id, session.server_address, session.port, session.auth_key.key.hex())
    session.close()


def other_sqlite(path, dc, key, user, api_id=None):
    db = sqlite3.connect(path)
    if api_id is None:
        db.executescript("""
            create table sessions (dc_id integer primary key, test_mode integer, auth_key blob,
                                   date integer not null, user_id integer, is_bot integer);
            create table peers (id integer primary key, access_hash integer, type integer not null,
                                username text, phone_number text, last_update_on integer not null);
            create table version (number integer primary key);
            insert into version values (2);""")
        db.execute("insert into sessions values (?, 0, ?, 0, ?, 0)", (int(dc), key_of(key), int(user)))
    else:
        db.executescript("""
            create table sessions (dc_id integer primary key, api_id integer, test_mode integer,
                                   auth_key blob, date integer not null, user_id integer, is_bot integer);
            create table peers (id integer primary key, access_hash integer, type integer not null,
                                username text, phone_number text, last_update_on integer not null);
            create table version (number integer primary key);
            insert into version values (3);""")
        db.execute("insert into sessions values (?, ?, 0, ?, 0, ?, 0)",
                   (int(dc), int(api_id), key_of(key), int(user)))
    db.commit()
    db.close()


def other_string(form, dc, key, user, api_id=None):
    if form == 'old':
        raw = struct.pack('>B?256sI?', int(dc), False, key_of(key), int(user), False)
    elif form == 'old64':
        raw = struct.pack('>B?256sQ?', int(dc), False, key_of(key), int(user), False)
    else:
        raw = struct.pack('>BI?256sQ?', int(dc), int(api_id), False, key_of(key), int(user), False)
    print(base64.urlsafe_b64encode(raw).decode().rstrip('='))


# ---- Telegram Desktop ------------------------------------------------------------------------

def qt_bytes(data):
    return struct.pack('>I', len(data)) + data


def tdf(path, data, version=4000000):
    packed = struct.pack('<i', version)
    digest = hashlib.md5(data + struct.pack('<i', len(data)) + packed + b'TDF$').digest()
    with open(path, 'wb') as out:
        out.write(b'TDF$' + packed + data + digest)


def old_key_iv(key, msg_key):
    x = 8
    a = hashlib.sha1(msg_key + key[x:x + 32]).digest()
    b = hashlib.sha1(key[32 + x:48 + x] + msg_key + key[48 + x:64 + x]).digest()
    c = hashlib.sha1(key[64 + x:96 + x] + msg_key).digest()
    d = hashlib.sha1(msg_key + key[96 + x:128 + x]).digest()
    return a[:8] + b[8:20] + c[4:16], a[8:20] + b[:8] + c[16:20] + d[:8]


def encrypt_local(data, key):
    from telethon.crypto import AES
    plain = struct.pack('<I', len(data) + 4) + data
    plain += os.urandom((16 - len(plain) % 16) % 16)
    msg_key = hashlib.sha1(plain).digest()[:16]
    aes_key, aes_iv = old_key_iv(key, msg_key)
    return msg_key + AES.encrypt_ige(plain, aes_key, aes_iv)


def file_part(name):
    digest = hashlib.md5(name.encode()).digest()[:8]
    return ''.join('0123456789ABCDEF'[b & 15] + '0123456789ABCDEF'[b >> 4] for b in digest)


def tdata(folder, passcode, accounts):
    os.makedirs(folder, exist_ok=True)
    salt = os.urandom(32)
    local_key = os.urandom(256)
    rounds = 100000 if passcode else 1
    passcode_key = hashlib.pbkdf2_hmac('sha512', hashlib.sha512(salt + passcode.encode() + salt).digest(),
                                       salt, rounds, 256)
    info = struct.pack('>i', len(accounts)) + b''.join(struct.pack('>i', i) for i in range(len(accounts)))
    tdf(os.path.join(folder, 'key_datas'),
        qt_bytes(salt) + qt_bytes(encrypt_local(local_key, passcode_key)) + qt_bytes(encrypt_local(info, local_key)))
    for index, account in enumerate(accounts):
        dc, user, key = account.split(':')
        part = file_part('data' if index == 0 else 'data#%d' % (index + 1))
        os.makedirs(os.path.join(folder, part), exist_ok=True)
        tdf(os.path.join(folder, part, 'maps'),
            qt_bytes(b'') + qt_bytes(b'') + qt_bytes(encrypt_local(struct.pack('>I', 0), local_key)))
        other_dc = 1 if int(dc) != 1 else 3
        auth = struct.pack('>iiQi', -1, -1, int(user), int(dc)) + struct.pack('>i', 2)
        auth += struct.pack('>i', other_dc) + os.urandom(256)
        auth += struct.pack('>i', int(dc)) + key_of(key)
        auth += struct.pack('>i', 0)
        block = struct.pack('>i', 0x4b) + qt_bytes(auth)
        tdf(os.path.join(folder, part + 's'), qt_bytes(encrypt_local(block, local_key)))


def main(argv):
    command, args = argv[1], argv[2:]
    if command == 'telethon-string-out':
        telethon_string_out(*args)
    elif command == 'telethon-string-in':
        telethon_string_in(*args)
    elif command == 'telethon-sqlite-out':
        telethon_sqlite_out(*args)
    elif command == 'telethon-sqlite-in':
        telethon_sqlite_in(*args)
    elif command == 'other-sqlite':
        other_sqlite(*args)
    elif command == 'other-string':
        other_string(*args)
    elif command == 'tdata':
        tdata(args[0], args[1], args[2:])
    else:
        sys.exit('unknown command ' + command)


if __name__ == '__main__':
    main(sys.argv)
