/*
 * Tests the layer beneath the codec: the schema text, the ids computed from it, and the objects
 * built on it. The text compiled into the program is checked line by line against its own ids and,
 * when available, against a reference copy outside the source tree. Parser tests then query the
 * shared TlSchema instance or hand small broken texts to TlSchema::parse. The last tests use
 * TlObject by field name and expect misuse to fail at the call itself, not later during encoding.
 */
#include "telegram/tl/tl.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>

namespace {

// Returns an empty string if the resource is not linked in; callers notice because no declarations
// are found.
QString resource_schema_text() {
    QFile file(QStringLiteral(":/telegram/tl/schema.tl"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// Declarations that carry an explicit id: (line, id).
QList<QPair<QString, quint32>> declarations_with_ids(const QString &text) {
    // Needs a name at the start of the line, then # and lowercase hex digits, then a space.
    // Comments, blank lines and section markers such as ---functions--- do not match, and neither
    // do declarations without an id.
    static const QRegularExpression id_re(QStringLiteral("^[A-Za-z_][A-Za-z0-9_.]*#([0-9a-f]+)\\s"));
    QList<QPair<QString, quint32>> out;
    for (const QString &raw : text.split(QLatin1Char('\n'))) {
        // Trimmed so that line endings and indentation do not matter when a line is later looked
        // up in the reference. "boolTrue#997275b5 = Bool;" gives that line and 0x997275b5.
        const QString line = raw.trimmed();
        const auto match = id_re.match(line);
        if (match.hasMatch())
            out.append({line, match.captured(1).toUInt(nullptr, 16)});
    }
    return out;
}

QString reference_path(const QString &file) {
    // Without the variable the path stays empty, which read_file turns into empty text, and the
    // tests then treat the reference as absent.
    const QString root = qEnvironmentVariable("TESSALINE_SOURCE_DIR");
    return root.isEmpty() ? QString() : root + QStringLiteral("/../shared/telegram/") + file;
}

QString read_file(const QString &path) {
    QFile file(path);
    // A missing path, a missing file and an empty file all give the same empty result, so callers
    // need only one check.
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

}  // namespace

// Two tests here need files outside the source tree and skip themselves without them; the others
// use only the built-in schema or literal text.
class TestTlSchema : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // An id is the CRC-32 of the declaration after it has been put into a normal form. Each row
    // fixes one step of that form, so the failing row tells which step broke.
    void known_ids_data() {
        QTest::addColumn<QString>("declaration");
        QTest::addColumn<quint32>("id");
        // Only the type bytes is rewritten to string. Here bytes is the name of an int field and
        // has to stay, or the id changes.
        QTest::newRow("int named bytes stays")
            << "rpc_answer_dropped msg_id:long seq_no:int bytes:int = RpcDropAnswer" << 0xa43ad8b7u;
        QTest::newRow("Vector<long>") << "msgs_ack msg_ids:Vector<long> = MsgsAck" << 0x62d6b459u;
        QTest::newRow("generic method") << "invokeAfterMsg {X:Type} msg_id:long query:!X = X" << 0xcb9f372du;
        // Fields of the form flags.N?true are removed before hashing, although flags:# itself
        // stays.
        QTest::newRow("true flag removed")
            << "inputMessagesFilterPhoneCalls flags:# missed:flags.0?true = MessagesFilter" << 0x80c99768u;
        QTest::newRow("no params") << "boolFalse = Bool" << 0xbc799737u;
        // A written id and the closing semicolon are not part of the hashed text, so a full schema
        // line and a bare declaration give the same id.
        QTest::newRow("with id and semicolon") << "boolTrue#997275b5 = Bool;" << 0x997275b5u;
        QTest::newRow("bytes type as string")
            << "keyboardButtonCallback#e62bc960 flags:# requires_password:flags.0?true "
               "style:flags.10?KeyboardButtonStyle text:string data:bytes = KeyboardButton;"
            << 0xe62bc960u;
        QTest::newRow("generic vector") << "vector#1cb5c415 {t:Type} # [ t ] = Vector t;" << 0x1cb5c415u;
    }
    void known_ids() {
        QFETCH(QString, declaration);
        QFETCH(quint32, id);
        // Compared as hex text so that a failure prints ids the way the schema writes them.
        QCOMPARE(QString::number(TlSchema::compute_id(declaration), 16), QString::number(id, 16));
    }

    void every_declared_line_carries_its_computed_id() {
        const auto declarations = declarations_with_ids(resource_schema_text());
        // Guards against an empty pass: if the resource or the pattern stopped working, the loop
        // below would have nothing to check and would succeed.
        QVERIFY(declarations.size() > 500);
        QStringList wrong;
        for (const auto &[line, id] : declarations) {
            // A typo in a field name, type or order changes the computed id, so this catches edits
            // that would still parse but no longer match the server.
            if (TlSchema::compute_id(line) != id)
                wrong.append(line);
        }
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1Char('\n'))));
    }

    void every_declared_line_is_in_the_reference_schema() {
        const QString api = read_file(reference_path(QStringLiteral("telegram_api.tl")));
        const QString mtproto = read_file(reference_path(QStringLiteral("mtproto_api.tl")));
        // Only the API file decides whether to skip. If the other one is absent, its declarations
        // are reported as missing.
        if (api.isEmpty())
            QSKIP("reference schema not present");
        QSet<QString> reference;
        // The newline between the two texts keeps the last line of the first from joining the
        // first line of the second. Lines are compared whole, so even a spacing difference counts
        // as missing.
        for (const QString &line : (api + QLatin1Char('\n') + mtproto).split(QLatin1Char('\n')))
            reference.insert(line.trimmed());
        QStringList missing;
        for (const auto &[line, id] : declarations_with_ids(resource_schema_text())) {
            if (!reference.contains(line))
                missing.append(line);
        }
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join(QLatin1Char('\n'))));
    }

    // The id rule checked on every declaration of the complete reference schema, past the few
    // pseudo-declarations at its top whose ids are not derived from their text.
    void id_rule_holds_for_the_whole_reference_schema() {
        const QString api = read_file(reference_path(QStringLiteral("telegram_api.tl")));
        if (api.isEmpty())
            QSKIP("reference schema not present");
        const auto declarations = declarations_with_ids(api.mid(api.indexOf(QLatin1String("---types---"))));
        // As above, a minimum count makes sure that the cut at the marker left real declarations
        // to check.
        QVERIFY(declarations.size() > 2000);
        QStringList wrong;
        for (const auto &[line, id] : declarations) {
            if (TlSchema::compute_id(line) != id)
                wrong.append(line);
        }
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1Char('\n'))));
    }

    void schema_is_parsed_with_flags_and_methods() {
        const TlSchema &schema = TlSchema::instance();
        const TlConstructor &message = schema.get("message");
        // The same id appears on the wire as d3b90076, low byte first.
        QCOMPARE(message.id, 0x7600b9d3u);
        QVERIFY(!message.is_method);
        // flag_word is an index into the same params list, not a bit or a name, so inserting a
        // parameter during parsing must keep it in step. views is present when bit 10, value
        // 0x400, of that word is set.
        const TlParam &views = message.params[message.index_of("views")];
        QCOMPARE(message.params[views.flag_word].name, QByteArray("flags"));
        QCOMPARE(views.flag_bit, 10);
        // message has two flag words; offline must point to the second, or its bit would be read
        // from the wrong word.
        const TlParam &offline = message.params[message.index_of("offline")];
        QCOMPARE(message.params[offline.flag_word].name, QByteArray("flags2"));
        QVERIFY(offline.is_true_flag());
        QCOMPARE(message.params[message.index_of("entities")].type.text(),
                 QByteArray("Vector<MessageEntity>"));

        const TlConstructor *history = schema.method_by_id(schema.get("messages.getHistory").id);
        QVERIFY(history && history->is_method);
        QCOMPARE(history->result.text(), QByteArray("messages.Messages"));
        // Methods and constructors have separate id lookups, so a method id is not found among
        // constructors. This lets the codec refuse a request where an object belongs.
        QCOMPARE(schema.constructor_by_id(history->id), nullptr);
        QCOMPARE(schema.get("users.getUsers").result.text(), QByteArray("Vector<User>"));
        // The result of invokeWithLayer depends on the query it carries, so the schema marks it as
        // generic and the actual type is worked out per object.
        QCOMPARE(schema.get("invokeWithLayer").result.kind, TlTypeRef::Kind::Generic);

        QCOMPARE(schema.constructors_of("Peer").size(), 3);
        QVERIFY(schema.constructors_of("MessageMedia").size() > 10);
        // find is for names that may be absent and returns null; get is for names that must exist
        // and throws.
        QCOMPARE(schema.find("noSuchThing"), nullptr);
        QVERIFY_THROWS_EXCEPTION(TlSchemaError, schema.get("noSuchThing"));
    }

    // Every method the program calls by name is declared.
    void methods_the_program_uses_are_declared_data() {
        QTest::addColumn<QString>("name");
        // The list is kept by hand, so a new call in the program is covered only after its name is
        // added here. Each name is also its row name, which puts it in the failure output.
        for (const char *name : {"auth.sendCode",
                                 "auth.signIn",
                                 "auth.checkPassword",
                                 "account.getPassword",
                                 "account.updateProfile",
                                 "account.updateUsername",
                                 "account.updateNotifySettings",
                                 "contacts.resolveUsername",
                                 "contacts.block",
                                 "contacts.unblock",
                                 "contacts.getContacts",
                                 "channels.joinChannel",
                                 "channels.leaveChannel",
                                 "channels.getFullChannel",
                                 "channels.getMessages",
                                 "channels.readHistory",
                                 "channels.deleteMessages",
                                 "users.getUsers",
                                 "users.getFullUser",
                                 "photos.uploadProfilePhoto",
                                 "photos.getUserPhotos",
                                 "upload.saveFilePart",
                                 "upload.saveBigFilePart",
                                 "upload.getFile",
                                 "help.getConfig",
                                 "help.getNearestDc",
                                 "updates.getState",
                                 "updates.getDifference",
                                 "messages.getDialogs",
                                 "messages.getPeerDialogs",
                                 "messages.getHistory",
                                 "messages.search",
                                 "messages.sendMessage",
                                 "messages.sendMedia",
                                 "messages.sendMultiMedia",
                                 "messages.uploadMedia",
                                 "messages.editMessage",
                                 "messages.updatePinnedMessage",
                                 "messages.deleteMessages",
                                 "messages.deleteHistory",
                                 "messages.readHistory",
                                 "messages.getMessages",
                                 "messages.getBotCallbackAnswer",
                                 "messages.importChatInvite",
                                 "messages.checkChatInvite",
                                 "messages.deleteChatUser",
                                 "messages.getFullChat",
                                 "messages.getCustomEmojiDocuments",
                                 "messages.startBot",
                                 "invokeWithLayer",
                                 "initConnection",
                                 "get_future_salts",
                                 "req_pq_multi"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }
    void methods_the_program_uses_are_declared() {
        QFETCH(QString, name);
        const TlConstructor *ctor = TlSchema::instance().find(name.toLatin1());
        // Checked first because an unknown name gives a null pointer. The second check rejects a
        // name that exists but belongs to a constructor.
        QVERIFY(ctor);
        QVERIFY(ctor->is_method);
    }

    // Each text is as short as possible and has a single defect, so a row cannot pass because of
    // some other error.
    void bad_schema_text_is_refused_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("undeclared type") << "a#00000001 p:Nowhere = A;";
        // compute_id accepts a declaration without an id, but parsing a schema demands one.
        QTest::newRow("missing id") << "a x:int = A;";
        QTest::newRow("no result") << "a#00000001 x:int;";
        QTest::newRow("flag without word") << "a#00000001 x:flags.0?int = A;";
        // The word n exists but is an int; optional fields may only depend on a parameter of type
        // #.
        QTest::newRow("flag on a non-word") << "a#00000001 n:int x:n.0?int = A;";
        // A flag word has 32 bits, so 31 is the highest valid number and 32 the first bad one.
        QTest::newRow("bit out of range") << "a#00000001 flags:# x:flags.32?int = A;";
        // Same name with different ids; the next row has the reverse. Both have to be unique,
        // since lookups go by either one.
        QTest::newRow("duplicate name") << "a#00000001 = A;\na#00000002 = A;";
        QTest::newRow("duplicate id") << "a#00000001 = A;\nb#00000001 = A;";
        QTest::newRow("bare type undeclared") << "a#00000001 x:%nothing = A;";
        // A constructor introduces its result type, but a method can only refer to one that some
        // constructor has introduced.
        QTest::newRow("method type undeclared") << "---functions---\nf#00000001 = Missing;";
    }
    void bad_schema_text_is_refused() {
        QFETCH(QString, text);
        QVERIFY_THROWS_EXCEPTION(TlSchemaError, TlSchema::parse(text));
    }

    // Class names drop the namespace and the underscores, raise the letter after each underscore,
    // keep existing capitals, and add Request for methods. They are not unique: by this rule
    // messages.readHistory and channels.readHistory both give ReadHistoryRequest, so use the TL
    // name for lookups.
    void class_names_data() {
        QTest::addColumn<QString>("tl_name");
        QTest::addColumn<bool>("method");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "message" << false << "Message";
        QTest::newRow("camel") << "keyboardButtonCallback" << false << "KeyboardButtonCallback";
        QTest::newRow("namespace dropped") << "messages.dialogsSlice" << false << "DialogsSlice";
        QTest::newRow("method") << "messages.deleteHistory" << true << "DeleteHistoryRequest";
        QTest::newRow("underscores") << "rpc_error" << false << "RpcError";
        QTest::newRow("underscore before capital") << "server_DH_params_ok" << false << "ServerDHParamsOk";
        QTest::newRow("single letters") << "p_q_inner_data_dc" << false << "PQInnerDataDc";
    }
    void class_names() {
        QFETCH(QString, tl_name);
        QFETCH(bool, method);
        QFETCH(QString, expected);
        QCOMPARE(tl_class_name(tl_name.toLatin1(), method), expected);
    }

    void objects_are_built_and_read_by_name() {
        TlObject peer("peerChannel", {{"channel_id", 1234}});
        QCOMPARE(peer.get("channel_id").kind(), TlValue::Kind::Long);  // int widened to the declared long
        TlObject msg("message", {{"id", 7}, {"peer_id", peer}, {"date", 1700000000}, {"message", "你好"}});
        // set returns the object itself, so calls can be chained.
        msg.set("out", true).set("views", 3);
        QVERIFY(msg.has("out"));
        QVERIFY(msg.get_bool("out"));
        QCOMPARE(msg.get_int("id"), 7);
        QCOMPARE(msg.get_long("id"), 7);  // long reads of an int field widen
        QCOMPARE(msg.get_string("message"), QStringLiteral("你好"));
        QCOMPARE(msg.get_object("peer_id").get_long("channel_id"), 1234);
        QVERIFY(!msg.has("media"));
        // Reading an absent optional field is not an error: an object comes back null and a vector
        // empty. An unknown field name is different and makes get throw.
        QVERIFY(msg.get_object("media").is_null());
        QVERIFY(msg.get_vector("entities").isEmpty());
        QVERIFY(!msg.has("no_such_field"));  // probing never throws
        QCOMPARE(msg.class_name(), QStringLiteral("Message"));
        // The class name comes from the constructor and the type from the right side of its
        // declaration. They agree for message, but peerChannel has the class name PeerChannel and
        // the type Peer.
        QCOMPARE(msg.type(), QByteArray("Message"));

        msg.set("out", false);  // a false true-flag is an absent one
        QVERIFY(!msg.has("out"));
        QVERIFY(!msg.get_bool("out"));

        TlObject copy = msg;  // copies share until written
        copy.set("id", 8);
        QCOMPARE(msg.get_int("id"), 7);
        QVERIFY(copy != msg);
        // Writing the old value back makes the two equal again, so comparison goes by field values
        // and not by shared storage.
        copy.set("id", 7);
        QVERIFY(copy == msg);

        TlObject button("keyboardButtonCallback", {{"text", "go"}, {"data", QByteArray("\x01\x02", 2)}});
        QCOMPARE(button.get_bytes("data"), QByteArray("\x01\x02", 2));
        button.set("data", "txt");  // text into a bytes field is stored as its UTF-8 bytes
        QCOMPARE(button.get("data").kind(), TlValue::Kind::Bytes);
    }

    // The calls differ too much to be table data, so each row carries a number that selects a case
    // in the switch below; the two lists have to be changed together.
    void misuse_is_an_error_at_once_data() {
        QTest::addColumn<int>("which");
        QTest::newRow("get unknown field") << 0;
        QTest::newRow("set unknown field") << 1;
        QTest::newRow("string into int") << 2;
        QTest::newRow("long out of int range") << 3;
        QTest::newRow("object of another type") << 4;
        QTest::newRow("typed read of another kind") << 5;
        QTest::newRow("flag word is not a field") << 6;
        QTest::newRow("vector element of wrong type") << 7;
        QTest::newRow("field of the null object") << 8;
        QTest::newRow("method where an object is expected") << 9;
    }
    void misuse_is_an_error_at_once() {
        QFETCH(int, which);
        // Starts with its required fields unset, which is allowed; completeness is checked only
        // when serializing.
        TlObject msg("message");
        const TlObject peer("peerUser", {{"user_id", 5}});
        switch (which) {
            case 0:
                QVERIFY_THROWS_EXCEPTION(TlFieldError, msg.get("text"));
                break;
            case 1:
                QVERIFY_THROWS_EXCEPTION(TlFieldError, msg.set("text", "x"));
                break;
            case 2:
                QVERIFY_THROWS_EXCEPTION(TlFieldError, msg.set("id", "seven"));
                break;
            case 3:
                // 1 << 40 is far above the int maximum of 2147483647. Its low 32 bits are zero, so
                // a silent cut would store a believable 0.
                QVERIFY_THROWS_EXCEPTION(TlFieldError, msg.set("id", 1LL << 40));
                break;
            case 4:
                QVERIFY_THROWS_EXCEPTION(TlFieldError, msg.set("media", peer));
                break;
            case 5:
                // The field is set first, so the read below fails because it holds text and not
                // because it is empty.
                msg.set("message", "x");
                QVERIFY_THROWS_EXCEPTION(TlFieldError, msg.get_int("message"));
                break;
            case 6:
                // Flag words follow from which optional fields are set, so a caller may not write
                // them directly.
                QVERIFY_THROWS_EXCEPTION(TlFieldError, msg.set("flags", 1));
                break;
            case 7:
                // Elements are checked on assignment too: entities takes MessageEntity objects,
                // and a peer is not one.
                QVERIFY_THROWS_EXCEPTION(TlFieldError, msg.set("entities", TlVector{peer}));
                break;
            case 8:
                QVERIFY_THROWS_EXCEPTION(TlFieldError, TlObject().get("id"));
                break;
            case 9:
                // A method is not a value of any object type, so it is refused as a field even
                // though it is a valid TlObject by itself.
                QVERIFY_THROWS_EXCEPTION(TlFieldError, msg.set("peer_id", TlObject("updates.getState")));
                break;
        }
    }
};

QTEST_GUILESS_MAIN(TestTlSchema)
#include "test_tl_schema.moc"
