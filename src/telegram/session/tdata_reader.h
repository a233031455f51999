#pragma once

#include "core/app_error.h"
#include "telegram/session/imported_session.h"

#include <QList>
#include <QString>

namespace tg {

// A folder refused: the text names the file at fault; `wrong_passcode` when the key file did not
// open with the passcode given (the operator may try another).
class TdataError : public AppError {
public:
    TdataError(QString text, bool wrong_passcode)
        : AppError(std::move(text)), _wrong_passcode(wrong_passcode) {}
    bool wrong_passcode() const noexcept { return _wrong_passcode; }

private:
    bool _wrong_passcode;
};

// The "tdata" folder of Telegram's desktop application, read as its published layout has it:
//
// - Every file is "TDF$", a 4-byte version, the data and an MD5 over the data, its length, the
//   version and the magic; a file named N is looked for as N "s", N "1" and N "0".
// - "key_data": Qt data streams (big-endian, byte arrays with a 32-bit length) of the salt, the
//   local key encrypted with the passcode key, and the account list encrypted with the local key.
//   The passcode key is PBKDF2-HMAC-SHA512 over SHA-512(salt ‖ passcode ‖ salt), with the salt, 1
//   round for an empty passcode and 100000 otherwise, 256 bytes.
// - Encrypted blocks: a 16-byte message key (the first 16 bytes of the SHA-1 of the plain data),
//   then AES-256-IGE with MTProto 1.0's key derivation (server-to-client offsets); the plain data
//   starts with its own length (32-bit, little-endian) and is padded to 16 bytes.
// - Account i (0 first) is named "data" (i = 0) or "data#" i+1; its file part is the first 8 bytes
//   of that name's MD5 as 16 hex digits, low nibble first. Its map lives in the folder of that part,
//   its authorisation in the file of that part: block 0x4b holding the user id, the main data
//   centre and the 256-byte keys per data centre.
//
// Any thread; reads only. Never reads more than the files hold: a length field past the end of its
// file refuses the folder.
class TdataReader {
public:
    // One entry per account the folder holds, in its own order. Throws TdataError.
    static QList<ImportedSession> read(const QString &tdata_folder, const QString &passcode = {});
};

}  // namespace tg
