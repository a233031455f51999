/*
 * Turns the text of a SpamBot answer into a verdict: normal, temporarily limited, permanently
 * limited or unknown. classify_spambot_text reads the trimmed answer in two ways, as a case-folded
 * form searched for known phrases and as a case-preserving form searched for a release time.
 * Answers and phrases must pass through the same _normalize, or equal wordings would not meet. The
 * phrase lists and time patterns are built on first use and then shared read-only, so no answer
 * influences the next. When an answer matches several lists, the order of the tests in
 * classify_spambot_text decides.
 */
#include "accounts/spambot_rules.h"

#include <QList>
#include <QRegularExpression>
#include <QStringList>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace {

// The answers come in many languages and wordings; a phrase matches when its normalised form
// occurs anywhere in the normalised answer. Written as SpamBot words them, before normalisation.
// clang-format off
const char *const OK_PHRASES[] = {
    "good news", "no limits are currently applied to your account", "no limits are applied to your account",
    "no limitations are currently applied", "no restrictions are currently applied", "you're free as a bird",
    "you are free as a bird", "your account is free", "account has no limits", "account has no restrictions",
    "not limited", "unrestricted", "没有限制", "没有任何限制", "未对你的账号施加限制", "未对您的账号施加限制", "你的账号没有限制", "您的账号没有限制",
    "账号没有限制", "账号未受限制", "没有对你的账号施加任何限制", "没有对您的账号施加任何限制", "自由如鸟", "нет ограничений",
    "ограничения не применены", "к вашему аккаунту не применены ограничения", "аккаунт не ограничен",
    "без ограничений", "sin restricciones", "no hay restricciones", "no se aplica ninguna restricción",
    "no se aplican restricciones", "tu cuenta no tiene límites", "su cuenta no tiene límites",
    "sem restrições", "não há restrições", "nenhuma restrição", "nenhum limite", "sua conta não tem limites",
    "aucune restriction", "pas de restriction", "aucune limite", "votre compte n'est pas limité",
    "keine einschränkungen", "keine beschränkungen", "dein konto ist nicht eingeschränkt",
    "ihr konto ist nicht eingeschränkt", "tidak ada batasan", "tidak ada pembatasan",
    "akun anda tidak dibatasi", "akunmu tidak dibatasi", "herhangi bir kısıtlama yok",
    "kısıtlama uygulanmıyor", "hesabınız sınırlı değil", "không có giới hạn", "không có hạn chế",
    "tài khoản của bạn không bị giới hạn", "tài khoản không bị hạn chế", "ไม่มีข้อจำกัด",
    "บัญชีของคุณไม่มีข้อจำกัด", "制限はありません", "制限なし", "アカウントに制限はありません", "제한 없음", "제한이 없습니다", "계정에 제한이 없습니다",
    "لا توجد قيود", "بدون قيود", "حسابك غير مقيد", "هیچ محدودیتی وجود ندارد", "بدون محدودیت",
    "اکانت شما محدود نیست", "کوئی پابندی نہیں", "कोई प्रतिबंध नहीं", "आपके खाते पर कोई सीमा नहीं है",
    "без обмежень", "обмеження не застосовано",
};

// One hit here defeats a weak all-clear, and matching is by substring, so a new entry must not
// also occur inside an all-clear sentence. Some entries stop before an ending that varies: "limité
// jusqu" meets both "limité jusqu'au" and "limité jusqu'à".
const char *const LIMIT_PHRASES[] = {
    "account is limited", "your account is limited", "your account is now limited", "account was limited",
    "the account is limited", "while the account is limited", "limited until", "limited temporarily",
    "temporarily limited", "restrictions are applied to your account",
    "limitations are applied to your account", "cannot message non-contacts", "can't message non-contacts",
    "can't message strangers", "cannot message strangers", "writing to strangers",
    "strangers who haven't contacted you", "send messages to people who do not have your number",
    "send messages to people who don't have your number",
    "not be able to send messages to people who do not have your number", "not be able to do certain things",
    "add them to groups and channels", "add users to groups and channels", "account was blocked",
    "your account was blocked", "blocked for violations", "violations of the telegram terms of service",
    "telegram terms of service", "terms of service", "user reports confirmed by our moderators",
    "reports confirmed by our moderators", "messages annoying", "forwarded them to our team of moderators",
    "moderators have confirmed the report", "账号受限", "账号受到限制", "账号已被限制", "你的账号已被限制", "您的账号已被限制", "当前账号被限制",
    "限制到", "被限制到", "无法向非联系人发送消息", "不能向非联系人发送消息", "无法给陌生人发消息", "不能给陌生人发消息", "无法给不在通讯录的人发消息", "不能给不在通讯录的人发消息",
    "不在通讯录的人发消息", "无法联系未保存你号码的人", "不能联系未保存你号码的人", "非通讯录联系人", "无法添加到群组和频道", "不能添加到群组和频道", "无法拉人进群", "不能拉人进群",
    "不能邀请进群", "向陌生人发送消息", "未先联系你的陌生人", "用户举报", "版主确认", "аккаунт ограничен", "ваш аккаунт ограничен",
    "учетная запись ограничена", "ограничен до", "не сможете писать незнакомым",
    "не можете писать незнакомым", "не сможете отправлять сообщения людям",
    "не сможете добавлять их в группы и каналы", "cuenta limitada", "tu cuenta está limitada",
    "su cuenta está limitada", "cuenta ahora está limitada", "limitada hasta", "limitado hasta",
    "no podrás escribir a desconocidos", "no puedes escribir a desconocidos",
    "no podrás enviar mensajes a personas", "no podrás añadirlos a grupos y canales", "conta limitada",
    "sua conta está limitada", "a sua conta está limitada", "limitada até", "limitado até",
    "não poderá escrever para desconhecidos", "não pode enviar mensagens para pessoas",
    "não poderá adicioná-los a grupos e canais", "compte limité", "votre compte est limité",
    "compte est maintenant limité", "limité jusqu", "limitée jusqu",
    "vous ne pourrez pas écrire à des inconnus",
    "envoyer des messages aux personnes qui n'ont pas votre numéro", "konto eingeschränkt",
    "ihr konto ist eingeschränkt", "dein konto ist eingeschränkt", "eingeschränkt bis",
    "kannst fremden nicht schreiben", "können fremden nicht schreiben", "nachrichten an personen senden",
    "hesabınız sınırlı", "hesabın sınırlandı", "hesabınız kısıtlandı", "şu tarihe kadar sınırlı",
    "yabancılara yazamazsınız", "kişilere mesaj gönderemezsiniz", "akun dibatasi", "akun anda dibatasi",
    "akunmu dibatasi", "dibatasi hingga", "tidak dapat mengirim pesan ke non-kontak",
    "tidak bisa mengirim pesan ke orang asing", "không thể nhắn tin cho người lạ",
    "tài khoản của bạn bị giới hạn", "tài khoản bị hạn chế", "bị giới hạn đến", "bị hạn chế đến",
    "không thể thêm họ vào nhóm và kênh", "บัญชีถูกจำกัด", "บัญชีของคุณถูกจำกัด", "ถูกจำกัดจนถึง",
    "ไม่สามารถส่งข้อความถึงคนแปลกหน้า", "アカウントは制限されています", "アカウントが制限されています", "制限されています", "制限期限",
    "知らない人にメッセージを送信できません", "계정이 제한되었습니다", "계정이 제한되어 있습니다", "제한되었습니다", "제한 기한", "낯선 사람에게 메시지를 보낼 수 없습니다",
    "حسابك محدود", "تم تقييد حسابك", "مقيد حتى", "لا يمكنك مراسلة الغرباء", "لا يمكنك إرسال رسائل إلى أشخاص",
    "حساب شما محدود شده", "اکانت شما محدود شده", "تا تاریخ محدود", "نمی توانید به افراد ناشناس پیام بدهید",
    "आपका खाता सीमित है", "खाता सीमित है", "अजनबियों को संदेश नहीं भेज सकते", "आपका नंबर सेव नहीं है",
    "обліковий запис обмежено", "ваш акаунт обмежено", "обмежено до",
};

// Short entries such as "bis" or "até" can also occur inside unrelated words. That is tolerable
// because this list is consulted only to choose between the two kinds of limit, after a limit or
// appeal phrase has matched; it never makes an answer limited by itself.
const char *const TEMPORARY_PHRASES[] = {
    "limited until", "automatically released", "released on", "will be automatically released",
    "restriction will be lifted", "temporarily limited", "temporary limitation", "until ", "限制到", "直到",
    "临时限制", "临时双向", "自动解除", "解封时间", "ограничен до", "автоматически сняты", "снято автоматически", "hasta",
    "liberará automáticamente", "se levantará automáticamente", "até", "liberada automaticamente",
    "será removida automaticamente", "jusqu", "automatiquement débloqué", "sera automatiquement levée", "bis",
    "automatisch aufgehoben", "şu tarihe kadar", "otomatik olarak kaldırılacak", "hingga", "akan otomatis",
    "đến", "tự động gỡ", "จนถึง", "ปลดโดยอัตโนมัติ", "期限", "自動的に解除", "까지", "자동으로 해제", "حتى", "سيتم رفع",
    "تا تاریخ", "به طور خودکار", "तक", "स्वतः हट", "обмежено до",
};

// A hit counts as evidence of a limit, just like one in LIMIT_PHRASES, and does not settle that
// the limit is permanent: a release time or temporary wording in the same answer still makes it
// temporary.
const char *const PERMANENT_HINTS[] = {
    "if you think your account was limited by mistake", "submit a complaint", "complaint to our moderators",
    "anti-spam systems", "when people contact you first", "you can always reply to them",
    "account was blocked", "your account was blocked", "blocked for violations",
    "violations of the telegram terms of service", "telegram terms of service", "terms of service",
    "user reports confirmed by our moderators", "reports confirmed by our moderators",
    "confirmed by our moderators", "如果你认为限制有误", "如果您认为限制有误", "提交申诉", "可以申诉", "你可以申诉", "您可以申诉", "限制有误可以申诉",
    "反垃圾系统", "当别人先联系你", "你可以回复他们", "可以回复他们", "если вы считаете", "подать жалобу", "антиспам",
    "si crees que tu cuenta fue limitada por error", "presentar una queja", "sistema anti-spam",
    "se você acha que sua conta foi limitada por engano", "enviar uma reclamação", "système anti-spam",
    "soumettre une réclamation", "wenn sie glauben", "beschwerde einreichen",
    "yanlışlıkla sınırlandırıldığını düşünüyorsanız", "şikayet gönderebilirsiniz", "anti-spam",
    "jika menurut anda akun anda dibatasi karena kesalahan", "mengajukan keluhan",
    "nếu bạn cho rằng tài khoản bị giới hạn nhầm", "gửi khiếu nại", "異議申し立て", "スパム対策", "이의 제기", "스팸 방지",
    "إذا كنت تعتقد", "تقديم شكوى", "اگر فکر می کنید", "شکایت", "अगर आपको लगता है", "शिकायत",
};

// Serves only the release time patterns. A dot after the word is accepted there, and case is
// ignored, so entries need neither "Dec." nor "DEC".
const char *const MONTH_WORDS[] = {
    "jan", "january", "feb", "february", "mar", "march", "apr", "april", "may", "jun", "june", "jul", "july",
    "aug", "august", "sep", "sept", "september", "oct", "october", "nov", "november", "dec", "december",
    "ene", "enero", "abr", "abril", "ago", "agosto", "dic", "diciembre", "janv", "févr", "fevr", "mars",
    "avr", "juin", "juil", "août", "aout", "déc", "dez", "dezembro", "mär", "maerz", "märz", "mai", "okt",
    "oca", "şub", "sub", "nis", "haz", "tem", "ağu", "agu", "eki", "kas", "ara", "янв", "фев", "мар", "апр",
    "май", "июн", "июл", "авг", "сен", "сент", "окт", "ноя", "дек", "січ", "лют", "бер", "кві", "тра", "чер",
    "лип", "сер", "вер", "жов", "лис", "гру",
};

// clang-format on

const QString STATUS_NORMAL = QStringLiteral("normal");
const QString STATUS_BIDIRECTIONAL = QStringLiteral("bidirectional");
const QString STATUS_TEMPORARY = QStringLiteral("temporary_bidirectional");
const QString STATUS_UNKNOWN = QStringLiteral("unknown");

constexpr qsizetype UNKNOWN_TEXT_LENGTH = 80;

// Both classes hold UTF-16, so the units are copied without conversion. The length is passed
// explicitly, so a zero character inside the text does not end it.
icu::UnicodeString to_icu(const QString &text) {
    return icu::UnicodeString(reinterpret_cast<const UChar *>(text.utf16()), int32_t(text.size()));
}

QString from_icu(const icu::UnicodeString &text) {
    return QString(reinterpret_cast<const QChar *>(text.getBuffer()), text.length());
}

// Compatibility forms (full-width letters and digits, ligatures, circled numbers) become their
// plain forms, so "ＧＯＯＤ ＮＥＷＳ" and "２５ Dec" read like the usual wording.
QString nfkc(const QString &text) {
    UErrorCode status = U_ZERO_ERROR;
    // The instance belongs to ICU and must not be deleted. It is fetched once; if that fails, the
    // text is returned unchanged and matching goes on without compatibility forms.
    static const icu::Normalizer2 *const normalizer = icu::Normalizer2::getNFKCInstance(status);
    if (!normalizer)
        return text;
    // ICU functions do nothing when handed a status that already holds a failure, so it starts
    // clean for the normalisation itself.
    status = U_ZERO_ERROR;
    const icu::UnicodeString normalized = normalizer->normalize(to_icu(text), status);
    if (U_FAILURE(status))
        return text;
    return from_icu(normalized);
}

// Maps the right single quotation mark, the grave accent and the acute accent to the ASCII
// apostrophe used in the phrase lists.
QString plain_apostrophes(QString text) {
    for (const char16_t c : {char16_t(0x2019), char16_t(0x0060), char16_t(0x00B4)})
        text.replace(QChar(c), QLatin1Char('\''));
    return text;
}

QStringList normalized_phrases(const char *const *phrases, std::size_t count) {
    QStringList out;
    for (std::size_t i = 0; i < count; ++i) {
        const QString phrase = spambot_rules::_normalize(QString::fromUtf8(phrases[i]));
        // An empty phrase has to be left out, since contains() is true for an empty string and
        // every answer would then match the list.
        if (!phrase.isEmpty())
            out << phrase;
    }
    return out;
}

// Takes the array by reference so that its length comes from the type; adding a phrase needs no
// count to be updated.
template <std::size_t N>
QStringList normalized_phrases(const char *const (&phrases)[N]) {
    return normalized_phrases(phrases, N);
}

struct PhraseLists {
    QStringList ok;
    QStringList limit;
    QStringList temporary;
    QStringList permanent;
};

const PhraseLists &phrase_lists() {
    // Built on the first call, as normalising every phrase is too much work to repeat for each
    // answer. Initialisation of a local static is thread-safe, and the lists are not changed
    // afterwards.
    static const PhraseLists lists{normalized_phrases(OK_PHRASES), normalized_phrases(LIMIT_PHRASES),
                                   normalized_phrases(TEMPORARY_PHRASES),
                                   normalized_phrases(PERMANENT_HINTS)};
    return lists;
}

bool any_phrase_in(const QString &normalized, const QStringList &phrases) {
    return std::any_of(phrases.cbegin(), phrases.cend(),
                       [&](const QString &phrase) { return normalized.contains(phrase); });
}

// One alternation of the month words, longest first so that "december" is not read as "dec".
QString month_alternation() {
    // The words go through NFKC because the patterns run on NFKC text, where an accented letter
    // such as "û" is a single character. They are not case-folded, since the patterns ignore case.
    QStringList words;
    for (const char *word : MONTH_WORDS)
        words << nfkc(QString::fromUtf8(word));
    std::stable_sort(words.begin(), words.end(),
                     [](const QString &a, const QString &b) { return a.size() > b.size(); });
    QStringList escaped;
    for (const QString &word : words)
        escaped << QRegularExpression::escape(word);
    return escaped.join(QLatin1Char('|'));
}

// The forms SpamBot writes a release time in, most specific first.
const QList<QRegularExpression> &release_patterns() {
    static const QList<QRegularExpression> patterns = [] {
        const QString months = month_alternation();
        // The closing word boundary refuses a time with further digits attached, such as "14:305".
        // When another word follows, as in "14:30 in", the blank after the minutes is captured
        // too, and extract_spambot_release_time trims it off. Only the shape is checked, not the
        // range of hours or minutes.
        const QString time = QStringLiteral(R"(\d{1,2}:\d{2}(?::\d{2})?\s*(?:utc|gmt)?\b)");
        const QStringList sources{
            // 25 Dec 2025, 14:30 UTC
            QStringLiteral(R"(\b\d{1,2}\s+(?:%1)\.?\s+\d{4},?\s+)").arg(months) + time,
            // Dec 25, 2025, 14:30 UTC
            QStringLiteral(R"(\b(?:%1)\.?\s+\d{1,2},?\s+\d{4},?\s+)").arg(months) + time,
            // 2025年12月25日 14:30 UTC, 2025/12/25 14:30, 2025.12.25 14:30
            QStringLiteral(R"(\b\d{4}[年\-/\.]\s*\d{1,2}[月\-/\.]\s*\d{1,2}日?\s+)") + time,
            // 2025-12-25 14:30
            QStringLiteral(R"(\b\d{4}-\d{1,2}-\d{1,2}\s+)") + time,
            // 25/12/2025, 14:30 and 25-12-25 14:30
            QStringLiteral(R"(\b\d{1,2}[/-]\d{1,2}[/-]\d{2,4},?\s+)") + time,
        };
        QList<QRegularExpression> compiled;
        for (const QString &source : sources) {
            // Unicode properties make Cyrillic and accented letters count as word characters.
            // Without them the boundary before a leading "янв" would not hold after a blank, and
            // dates starting with such a month would be missed.
            QRegularExpression re(source, QRegularExpression::CaseInsensitiveOption |
                                              QRegularExpression::UseUnicodePropertiesOption);
            // Checked in debug builds only. Elsewhere a malformed pattern simply never matches, so
            // its date form would go unrecognised without an error.
            Q_ASSERT(re.isValid());
            re.optimize();
            compiled << re;
        }
        return compiled;
    }();
    return patterns;
}

// The last two are the full-width comma and the ideographic full stop. NFKC turns the first into
// an ASCII comma but leaves the second as it is.
bool is_release_time_edge(QChar c) {
    return c == QLatin1Char(' ') || c == QLatin1Char(',') || c == QChar(0xFF0C) || c == QLatin1Char('.') ||
           c == QChar(0x3002);
}

// Counts code points, not UTF-16 units, so the cut never splits a surrogate pair. With a limit of
// 80, text of 79 letters and one emoji is returned whole, although it holds 81 units.
QString first_code_points(const QString &text, qsizetype count) {
    const QList<uint> code_points = text.toUcs4();
    if (code_points.size() <= count)
        return text;
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(code_points.constData()), count);
}

}  // namespace

namespace spambot_rules {

// For example "ＹＯＵ´ＲＥ", a line break and "Free" become "you're free": the accent turns into an
// apostrophe, the wide letters into plain ones, capitals are folded and the line break becomes one
// blank.
QString _normalize(const QString &text) {
    // The acute accent goes before NFKC too: NFKC turns it into a blank and a combining accent,
    // and "you´re" would never meet "you're".
    // Keyboards and SpamBot's own texts write the apostrophe in several ways ("you’re", "you`re"),
    // and NFKC makes some of them (a full-width grave accent becomes "`").
    icu::UnicodeString value = to_icu(plain_apostrophes(nfkc(plain_apostrophes(text))));
    // Full folding, not the simple folding Qt offers: "ß" must meet "ss", "ǰ" its two-letter form.
    value.foldCase(U_FOLD_CASE_DEFAULT);
    // Whitespace is collapsed last because NFKC can itself produce blanks. Phrases broken over two
    // lines still match, and blanks at either end disappear, so the list entry "until " is
    // searched for as "until".
    return from_icu(value).simplified();
}

}  // namespace spambot_rules

QVariantMap SpambotVerdict::to_map() const {
    QVariantMap map{{QStringLiteral("status"), status},
                    {QStringLiteral("status_text"), status_text},
                    {QStringLiteral("raw_text"), raw_text}};
    // Readers must expect the key to be absent for other statuses, and its value to be empty when
    // only a phrase, not a readable time, showed that the limit is temporary.
    if (status == STATUS_TEMPORARY)
        map.insert(QStringLiteral("release_time"), release_time);
    return map;
}

// Returns the time as text, without converting it to a date or another time zone. An empty result
// means that no pattern matched, and classify_spambot_text relies on that.
QString extract_spambot_release_time(const QString &text) {
    // Case is left alone here: the time is handed on as the answer wrote it.
    const QString normalized = nfkc(text);
    // Each pattern searches the whole text before the next one is tried, so the order of the list
    // outranks the position in the answer: "25 Dec 2025, 14:30 UTC" wins over a numeric date
    // written earlier.
    for (const QRegularExpression &pattern : release_patterns()) {
        const QRegularExpressionMatch match = pattern.match(normalized);
        if (!match.hasMatch())
            continue;
        static const QRegularExpression whitespace(QStringLiteral(R"(\s+)"),
                                                   QRegularExpression::UseUnicodePropertiesOption);
        QString found = match.captured(0);
        // The patterns accept any whitespace between date and time, line breaks included. A time
        // split over two lines becomes one line here, ready to be shown in status_text.
        found.replace(whitespace, QStringLiteral(" "));
        qsizetype begin = 0;
        qsizetype end = found.size();
        // Both loops compare the two ends, so a text made up only of edge characters would shrink
        // to empty and not be read out of range.
        while (begin < end && is_release_time_edge(found.at(begin)))
            ++begin;
        while (end > begin && is_release_time_edge(found.at(end - 1)))
            --end;
        return found.mid(begin, end - begin);
    }
    return {};
}

SpambotVerdict classify_spambot_text(const QString &text) {
    SpambotVerdict verdict;
    // Trimmed but otherwise as received. An answer of nothing but whitespace becomes empty here
    // and ends in the last branch below.
    verdict.raw_text = text.trimmed();
    const QString normalized = spambot_rules::_normalize(verdict.raw_text);
    // Taken from the raw text and not from the normalised one, where case folding would turn "Dec"
    // and "UTC" into "dec" and "utc".
    const QString release = extract_spambot_release_time(verdict.raw_text);

    const PhraseLists &lists = phrase_lists();
    const bool ok = any_phrase_in(normalized, lists.ok);
    const bool limit = any_phrase_in(normalized, lists.limit);
    // A readable time is enough on its own, so an answer in a language whose wording is missing
    // from the temporary list can still count as temporary once a limit is recognised.
    const bool temporary = !release.isEmpty() || any_phrase_in(normalized, lists.temporary);
    const bool permanent = any_phrase_in(normalized, lists.permanent);
    // An unmistakable English all-clear wins over whatever else the answer mentions (it may cite
    // the terms of service), while a weak OK phrase loses to any limit or appeal wording.
    const bool strong_ok = normalized.contains(QLatin1String("good news")) &&
                           (normalized.contains(QLatin1String("no limits")) ||
                            normalized.contains(QLatin1String("no limitations")) ||
                            normalized.contains(QLatin1String("no restrictions")) ||
                            normalized.contains(QLatin1String("free as a bird")));

    // "Your account is not limited" matches only an OK phrase and is normal. If the answer adds
    // "see our terms of service", that wording is in the limit and permanent lists, so the weak OK
    // loses and the limit branch takes over.
    if (strong_ok || (ok && !limit && !permanent)) {
        verdict.status = STATUS_NORMAL;
        verdict.status_text = QStringLiteral("✅ 正常");
    } else if (limit || permanent) {
        // "Your account is limited until 25 Dec 2025, 14:30 UTC" matches "limited until" and
        // yields that time, so it lands here. With "limited until further notice" it is still
        // temporary, but release_time stays empty and status_text shows no time.
        if (temporary) {
            verdict.status = STATUS_TEMPORARY;
            verdict.status_text = QStringLiteral("🟣 临时双向");
            if (!release.isEmpty())
                verdict.status_text += QStringLiteral("｜解封时间：") + release;
            verdict.release_time = release;
        } else {
            // The default for a recognised limit: it means that neither a time nor temporary
            // wording was found, not that the answer called the limit permanent.
            verdict.status = STATUS_BIDIRECTIONAL;
            verdict.status_text = QStringLiteral("🟡 永久双向");
        }
    } else if (!verdict.raw_text.isEmpty()) {
        // No OK, limit or permanent phrase matched. A date or temporary word alone also ends here,
        // as it says nothing about a limit. The start of the answer is shown so that the operator
        // can judge it, while raw_text keeps it whole.
        verdict.status = STATUS_UNKNOWN;
        verdict.status_text = first_code_points(verdict.raw_text, UNKNOWN_TEXT_LENGTH);
    } else {
        // There is no text to quote, so a fixed label stands in and status_text is never left
        // empty.
        verdict.status = STATUS_UNKNOWN;
        verdict.status_text = QStringLiteral("状态未知");
    }
    return verdict;
}
