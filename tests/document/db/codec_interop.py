#!/usr/bin/env python3
"""An independent writer and reader of encrypted document databases.

Derives the database key, page keys and IVs here (hashlib's MD5, RC4 written
out below) and runs AES-128-CBC through the openssl program, so a test can
check the page codec against files it did not write itself.

    codec_interop.py encrypt PLAIN_DB OUT PASSWORD
    codec_interop.py decrypt ENCRYPTED_DB OUT PASSWORD
"""
import hashlib
import struct
import subprocess
import sys

PADDING = bytes([0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E, 0x56,
                 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68, 0x3E, 0x80,
                 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A])


def md5(data):
    return hashlib.md5(data).digest()


def rc4(key, data):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) % 256
        s[i], s[j] = s[j], s[i]
    i = j = 0
    out = bytearray()
    for byte in data:
        i = (i + 1) % 256
        j = (j + s[i]) % 256
        s[i], s[j] = s[j], s[i]
        out.append(byte ^ s[(s[i] + s[j]) % 256])
    return bytes(out)


def database_key(password):
    padded = (password[:32] + PADDING)[:32]
    chain = md5(PADDING)
    for _ in range(50):
        chain = md5(chain)
    owner = padded
    for i in range(20):
        owner = rc4(bytes(b ^ i for b in chain), owner)
    key = md5(padded + owner)
    for _ in range(50):
        key = md5(key)
    return key


def page_key(key, page):
    return md5(key + struct.pack('<I', page) + b'kWmQ')


def page_iv(page):
    z = page + 1
    seeds = b''
    for _ in range(4):
        z = (40692 * z) % 2147483399
        seeds += struct.pack('<I', z)
    return md5(seeds)


def aes_cbc(data, key, iv, decrypt):
    command = ['openssl', 'enc', '-aes-128-cbc', '-nopad', '-K', key.hex(), '-iv', iv.hex()]
    if decrypt:
        command.append('-d')
    return subprocess.run(command, input=data, stdout=subprocess.PIPE, check=True).stdout


def main():
    mode, source, target, password = sys.argv[1:5]
    key = database_key(password.encode('utf-8'))
    data = open(source, 'rb').read()
    decrypt = mode == 'decrypt'
    if decrypt:
        header = aes_cbc(data[:32], page_key(key, 1), page_iv(1), True)
    else:
        header = data[:32]
    size = struct.unpack('>H', header[16:18])[0]
    size = 65536 if size == 1 else size
    out = bytearray()
    for start in range(0, len(data), size):
        page = start // size + 1
        out += aes_cbc(data[start:start + size], page_key(key, page), page_iv(page), decrypt)
    open(target, 'wb').write(bytes(out))


if __name__ == '__main__':
    main()
