/*
 * Holds a fixed table that describes Telegram errors and answers lookups by name. A lookup goes
 * through a hash built from the table the first time it is needed, and the result is a pointer to
 * the table's own row, so no text is copied. The table and the finished hash do not change
 * afterwards, which lets threads share them without a lock. Descriptions leave here with "{value}"
 * still in place; TelegramError::from_rpc puts the number in, so the FLOOD_WAIT row reads "A wait
 * of 30 seconds is required" only once it has passed through there.
 */
#include "telegram/error_catalogue.h"

#include <QHash>

namespace tg {

namespace {

// Wording rules (the operator-facing texts are found by lower-cased substrings):
// - only the flood waits say both "flood" and "wait", and carry no digits but the seconds;
// - the descriptions Telegram errors are known by ("user is deactivated ban", "phone code invalid",
//   "invite hash invalid", …) appear word for word in the error they describe and nowhere else;
// - no description says "forbidden", "timeout"/"timed out" or "connection … closed" unless the
//   error is one of those.
const ErrorCatalogueEntry ENTRIES[] = {
    // Authorisation and the account itself.
    {"AUTH_KEY_DUPLICATED", "AuthKeyDuplicatedError", 406,
     "Auth key duplicated: the authorization key (session file) was used under two different IP addresses "
     "simultaneously and can no longer be used; keep each session file to one client at a time"},
    {"AUTH_KEY_UNREGISTERED", "AuthKeyUnregisteredError", 401,
     "The authorization key is not registered with Telegram; the account has to log in again"},
    {"AUTH_KEY_INVALID", "AuthKeyInvalidError", 401, "The authorization key is invalid"},
    {"SESSION_REVOKED", "SessionRevokedError", 401,
     "The authorization was revoked because this session was terminated"},
    {"SESSION_EXPIRED", "SessionExpiredError", 401, "The authorization has expired"},
    {"USER_DEACTIVATED", "UserDeactivatedError", 401,
     "The user is deactivated: this account was deleted or deactivated"},
    {"USER_DEACTIVATED_BAN", "UserDeactivatedBanError", 401,
     "The user is deactivated ban: Telegram banned and deactivated this account"},
    {"FROZEN_METHOD_INVALID", "FrozenMethodInvalidError", 420,
     "The account is frozen and Telegram refuses this request"},
    {"USER_RESTRICTED", "UserRestrictedError", 403,
     "User restricted: your account is limited after spam reports and cannot create channels or chats"},

    // Login.
    {"SESSION_PASSWORD_NEEDED", "SessionPasswordNeededError", 401,
     "Session password needed: two-step verification is enabled and a password is required"},
    {"PASSWORD_HASH_INVALID", "PasswordHashInvalidError", 400,
     "Password hash invalid: the two-step verification password is wrong"},
    {"PASSWORD_EMPTY", "PasswordEmptyError", 400, "The two-step verification password is empty"},
    {"SRP_ID_INVALID", "SrpIdInvalidError", 400,
     "The password check is out of date; fetch the password settings and try again"},
    {"SRP_PASSWORD_CHANGED", "SrpPasswordChangedError", 400,
     "The password has been changed; fetch the password settings and try again"},
    {"PHONE_CODE_INVALID", "PhoneCodeInvalidError", 400,
     "Phone code invalid: the login code entered is wrong"},
    {"PHONE_CODE_EXPIRED", "PhoneCodeExpiredError", 400,
     "Phone code expired: the login code is no longer valid, request a new one"},
    {"PHONE_CODE_EMPTY", "PhoneCodeEmptyError", 400, "The login code is missing"},
    {"PHONE_CODE_HASH_EMPTY", "PhoneCodeHashEmptyError", 400, "The login code hash is missing"},
    {"PHONE_NUMBER_INVALID", "PhoneNumberInvalidError", 400, "The phone number is invalid"},
    {"PHONE_NUMBER_BANNED", "PhoneNumberBannedError", 400, "The phone number is banned from Telegram"},
    {"PHONE_NUMBER_FLOOD", "PhoneNumberFloodError", 400,
     "Too many login codes were asked for this phone number"},
    {"PHONE_NUMBER_UNOCCUPIED", "PhoneNumberUnoccupiedError", 400,
     "The phone number is not registered with Telegram yet"},
    {"PHONE_PASSWORD_FLOOD", "PhonePasswordFloodError", 400, "Too many password attempts were made"},
    {"API_ID_INVALID", "ApiIdInvalidError", 400, "The API id and hash combination is invalid"},
    {"API_ID_PUBLISHED_FLOOD", "ApiIdPublishedFloodError", 400,
     "This API id was published somewhere and cannot be used now"},
    {"AUTH_RESTART", "AuthRestartError", 500, "The login has to be started again"},
    {"SEND_CODE_UNAVAILABLE", "SendCodeUnavailableError", 406,
     "Every way of sending a login code has been used for this phone number"},

    // Data centres.
    {"PHONE_MIGRATE", "PhoneMigrateError", 303, "The phone number is served by data centre {value}"},
    {"USER_MIGRATE", "UserMigrateError", 303, "The account is served by data centre {value}"},
    {"NETWORK_MIGRATE", "NetworkMigrateError", 303, "The request has to be repeated on data centre {value}"},
    {"FILE_MIGRATE", "FileMigrateError", 303, "The file is stored on data centre {value}"},

    // Waiting and sending limits.
    {"FLOOD_WAIT", "FloodWaitError", 420, "A wait of {value} seconds is required"},
    {"FLOOD_PREMIUM_WAIT", "FloodPremiumWaitError", 420, "A wait of {value} seconds is required"},
    {"FLOOD_TEST_PHONE_WAIT", "FloodTestPhoneWaitError", 420,
     "A wait of {value} seconds is required on the test servers"},
    {"SLOWMODE_WAIT", "SlowModeWaitError", 420,
     "A wait of {value} seconds is required before sending another message in this chat"},
    {"PEER_FLOOD", "PeerFloodError", 400,
     "Too many requests: Telegram refuses messages from this account to people it has no chat with"},

    // Peers.
    {"PEER_ID_INVALID", "PeerIdInvalidError", 400,
     "An invalid peer was used; check the peer's type and id (bots cannot start conversations)"},
    {"CHAT_ID_INVALID", "ChatIdInvalidError", 400,
     "Invalid object ID for a chat. Make sure to pass the right types: this request is for basic groups, "
     "not channels or supergroups"},
    {"USER_ID_INVALID", "UserIdInvalidError", 400,
     "Invalid object ID for a user. Make sure to pass the right types: this request is for users"},
    {"CHANNEL_INVALID", "ChannelInvalidError", 400,
     "Invalid channel object. Make sure to pass the right types: this request is for channels and "
     "supergroups"},
    {"CHANNEL_PRIVATE", "ChannelPrivateError", 400,
     "The channel is private and this account cannot access it, or was banned from it"},
    {"CHAT_FORBIDDEN", "ChatForbiddenError", 403, "This account cannot access the chat"},
    {"INPUT_USER_DEACTIVATED", "InputUserDeactivatedError", 400,
     "Input user deactivated: the specified user was deleted"},
    {"USER_NOT_PARTICIPANT", "UserNotParticipantError", 400,
     "The target user is not a member of the specified group or channel"},
    {"USER_ALREADY_PARTICIPANT", "UserAlreadyParticipantError", 400, "The user is already in the chat"},
    {"USER_IS_BLOCKED", "UserIsBlockedError", 400, "The user has blocked this account"},
    {"YOU_BLOCKED_USER", "YouBlockedUserError", 400, "This account has blocked the user; unblock it first"},
    {"USER_IS_BOT", "UserIsBotError", 400, "Bots cannot send messages to other bots"},
    {"USER_PRIVACY_RESTRICTED", "UserPrivacyRestrictedError", 403,
     "The user's privacy settings do not allow this"},
    {"USER_BANNED_IN_CHANNEL", "UserBannedInChannelError", 400,
     "This account is banned from sending messages in supergroups and channels"},
    {"USERS_TOO_MUCH", "UsersTooMuchError", 400, "The chat has reached its member limit"},
    {"CHANNELS_TOO_MUCH", "ChannelsTooMuchError", 400,
     "This account has joined too many channels and supergroups"},
    {"USER_CHANNELS_TOO_MUCH", "UserChannelsTooMuchError", 403,
     "One of the users has joined too many channels"},
    {"BOT_METHOD_INVALID", "BotMethodInvalidError", 400, "This request is not available to bots"},
    {"PREMIUM_ACCOUNT_REQUIRED", "PremiumAccountRequiredError", 403,
     "A premium account is required for this"},

    // Usernames and profile.
    {"USERNAME_INVALID", "UsernameInvalidError", 400,
     "Nobody is using this username, or the username is unacceptable (five to thirty-two letters, digits or "
     "underscores, starting with a letter)"},
    {"USERNAME_OCCUPIED", "UsernameOccupiedError", 400, "The username is already taken"},
    {"USERNAME_NOT_OCCUPIED", "UsernameNotOccupiedError", 400,
     "Username not occupied: no account, group or channel has this username"},
    {"USERNAME_NOT_MODIFIED", "UsernameNotModifiedError", 400, "The username is the same as the current one"},
    {"USERNAME_PURCHASE_AVAILABLE", "UsernamePurchaseAvailableError", 400,
     "The username is not free but can be bought"},
    {"ABOUT_TOO_LONG", "AboutTooLongError", 400, "The bio is too long"},
    {"FIRSTNAME_INVALID", "FirstnameInvalidError", 400, "The first name is invalid"},
    {"LASTNAME_INVALID", "LastnameInvalidError", 400, "The last name is invalid"},

    // Joining.
    {"INVITE_HASH_INVALID", "InviteHashInvalidError", 400,
     "Invite hash invalid: the invite link is not valid"},
    {"INVITE_HASH_EXPIRED", "InviteHashExpiredError", 400, "The invite link has expired"},
    {"INVITE_HASH_EMPTY", "InviteHashEmptyError", 400, "The invite link is empty"},
    {"INVITE_REQUEST_SENT", "InviteRequestSentError", 400,
     "Invite request sent: the chat's admins have to approve the request to join"},

    // Messages.
    {"MSG_ID_INVALID", "MsgIdInvalidError", 400, "The message id is invalid"},
    {"MESSAGE_ID_INVALID", "MessageIdInvalidError", 400, "The message id is invalid"},
    {"REPLY_MESSAGE_ID_INVALID", "ReplyMessageIdInvalidError", 400, "The message to reply to does not exist"},
    {"MESSAGE_EMPTY", "MessageEmptyError", 400, "The message is empty"},
    {"MESSAGE_TOO_LONG", "MessageTooLongError", 400, "The message is too long"},
    {"MESSAGE_NOT_MODIFIED", "MessageNotModifiedError", 400, "The new text is the same as the current one"},
    {"MESSAGE_EDIT_TIME_EXPIRED", "MessageEditTimeExpiredError", 400, "The message can no longer be edited"},
    {"MESSAGE_AUTHOR_REQUIRED", "MessageAuthorRequiredError", 403,
     "Only the author of the message can do this"},
    {"MESSAGE_DELETE_FORBIDDEN", "MessageDeleteForbiddenError", 403,
     "This account cannot delete the message"},
    {"CHAT_ADMIN_REQUIRED", "ChatAdminRequiredError", 400, "Admin rights are needed for this in the chat"},
    {"CHAT_WRITE_FORBIDDEN", "ChatWriteForbiddenError", 403, "This account can't write in this chat"},
    {"CHAT_SEND_PLAIN_FORBIDDEN", "ChatSendPlainForbiddenError", 403,
     "This account is not allowed to send text messages in this chat"},
    {"CHAT_SEND_MEDIA_FORBIDDEN", "ChatSendMediaForbiddenError", 403,
     "This account is not allowed to send media in this chat"},
    {"CHAT_SEND_PHOTOS_FORBIDDEN", "ChatSendPhotosForbiddenError", 403,
     "This account is not allowed to send photos in this chat"},
    {"CHAT_SEND_VIDEOS_FORBIDDEN", "ChatSendVideosForbiddenError", 403,
     "This account is not allowed to send videos in this chat"},
    {"CHAT_SEND_DOCS_FORBIDDEN", "ChatSendDocsForbiddenError", 403,
     "This account is not allowed to send documents in this chat"},
    {"CHAT_SEND_STICKERS_FORBIDDEN", "ChatSendStickersForbiddenError", 403,
     "This account is not allowed to send stickers in this chat"},
    {"CHAT_SEND_GIFS_FORBIDDEN", "ChatSendGifsForbiddenError", 403,
     "This account is not allowed to send animations in this chat"},
    {"CHAT_RESTRICTED", "ChatRestrictedError", 400,
     "The chat is restricted and cannot be used for this request"},

    // Media and files.
    {"MEDIA_INVALID", "MediaInvalidError", 400, "Media invalid: this media cannot be sent"},
    {"MEDIA_EMPTY", "MediaEmptyError", 400, "The media is empty or of a kind that cannot be sent"},
    {"MEDIA_CAPTION_TOO_LONG", "MediaCaptionTooLongError", 400, "The caption is too long"},
    {"FILE_REFERENCE_EXPIRED", "FileReferenceExpiredError", 400,
     "File reference expired: fetch the message again to refresh it"},
    {"FILE_REFERENCE_INVALID", "FileReferenceInvalidError", 400, "The file reference is invalid"},
    {"FILE_PARTS_INVALID", "FilePartsInvalidError", 400, "The number of file parts is invalid"},
    {"FILE_PART_MISSING", "FilePartMissingError", 400, "Part {value} of the file is missing"},
    {"FILE_ID_INVALID", "FileIdInvalidError", 400, "The file id is invalid"},
    {"LOCATION_INVALID", "LocationInvalidError", 400, "The file location is invalid"},
    {"PHOTO_INVALID_DIMENSIONS", "PhotoInvalidDimensionsError", 400, "The photo dimensions are invalid"},
    {"PHOTO_CROP_SIZE_SMALL", "PhotoCropSizeSmallError", 400, "The photo is too small"},
    {"PHOTO_EXT_INVALID", "PhotoExtInvalidError", 400, "The photo's file type is not supported"},
    {"IMAGE_PROCESS_FAILED", "ImageProcessFailedError", 400, "Telegram could not process the image"},

    // Bots and buttons.
    {"DATA_INVALID", "DataInvalidError", 400, "The button data is invalid"},
    {"BUTTON_DATA_INVALID", "ButtonDataInvalidError", 400, "The button data is invalid"},
    {"BOT_RESPONSE_TIMEOUT", "BotResponseTimeoutError", 400, "The bot did not answer in time"},

    // Telegram's own trouble.
    {"TIMEOUT", "TimedOutError", -503, "Telegram timed out before answering"},
    {"RPC_CALL_FAIL", "RpcCallFailError", 500, "Telegram could not complete the request; try again"},
    {"METHOD_INVALID", "MethodInvalidError", 400, "The method does not exist"},
    {"CONNECTION_NOT_INITED", "ConnectionNotInitedError", 400, "The connection was not initialised"},
};

// Maps each row's name to the row itself. The keys are names with the number taken out:
// FILE_PART_7_MISSING is found under FILE_PART_MISSING. A new row must follow that form, because
// from_rpc drops every word made only of digits before it looks a name up, so a row with such a
// word in its name would not be reached from there. Names have to be unique too: QHash::insert
// replaces the value of an existing key, so of two rows with one name only the later could be
// found, while catalogued_error_names() would list both.
const QHash<QString, const ErrorCatalogueEntry *> &index() {
    // A function-local static is initialised exactly once, on the first call, and threads that
    // arrive during that call wait for it to finish. This is what lets find_error_entry be called
    // from any thread. It also means that code running during another file's static initialisation
    // gets a complete hash: ENTRIES holds only literals and integers, so it is ready before any
    // such code runs.
    static const QHash<QString, const ErrorCatalogueEntry *> by_name = [] {
        // Filled as a local and handed over whole, so the static can be const and no caller can
        // see it half built. The keys are QString because lookups arrive as QString; converting
        // the names once here spares a conversion or a linear scan of the table for every error.
        QHash<QString, const ErrorCatalogueEntry *> map;
        // The loop variable has to be a reference. The hash stores &entry, which is then the
        // address of an array element that lives as long as the program. With a copy per
        // iteration, the stored pointers would refer to a local that is gone when the loop ends.
        for (const ErrorCatalogueEntry &entry : ENTRIES)
            map.insert(QString::fromLatin1(entry.name), &entry);
        // Moving the map into the static leaves its values valid, since they point into ENTRIES
        // and not into the map.
        return map;
    }();
    // Returned by const reference: callers share the one hash and cannot add to it, and a rehash,
    // which would need a lock, cannot happen after construction.
    return by_name;
}

}  // namespace

// Finds the row for an exact, case-sensitive name without its number. "FLOOD_WAIT" is found, while
// "FLOOD_WAIT_30" and "flood_wait" give nullptr, so callers must trim, upper-case and strip the
// number first, as both TelegramError factories do. An empty name gives nullptr too, and so does
// "UNKNOWN", the name from_rpc uses when nothing is left of the message. The row belongs to the
// table: callers may keep the pointer and must not free it.
const ErrorCatalogueEntry *find_error_entry(const QString &telegram_name) {
    // value() does not insert on a miss, so looking up unknown names remains a plain read that
    // threads can do side by side. The nullptr is a normal answer, not a failure: from_rpc takes
    // it as the sign to use its flood-wait or generic text, and from_name to fall back to code 420
    // or 400.
    return index().value(telegram_name, nullptr);
}

// Lists the names in table order, from AUTH_KEY_DUPLICATED to CONNECTION_NOT_INITED. Names that
// carry a number on the wire appear without it, as PHONE_MIGRATE or FILE_PART_MISSING, so each can
// be passed to find_error_entry as it stands, but a full message such as PHONE_MIGRATE_2 has to be
// made by the caller.
QStringList catalogued_error_names() {
    QStringList names;
    // Walks the array and not the hash, because the iteration order of a QHash is unspecified and
    // can differ from run to run. It also means that this function neither builds the hash nor
    // depends on it.
    for (const ErrorCatalogueEntry &entry : ENTRIES)
        names << QString::fromLatin1(entry.name);
    // A new list for each call, so the caller may sort or change it without touching the
    // catalogue.
    return names;
}

}  // namespace tg
