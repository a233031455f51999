/*
 * Works out what the simulated spam bot replies to an account. The account's record in the state's
 * rules and the world's clock are reduced to a verdict, the verdict selects a text in the
 * account's language, and a limit with an end also gets its release time written in. Nothing is
 * stored or changed here, so the same state gives the same reply. The state is read without
 * locking, so the caller must hold the world's lock.
 */
#include "telegram/sim/sim_bots.h"

#include <QDateTime>
#include <QTimeZone>

// SpamBot's answers, in the wordings Telegram's spam bot uses in each language.
namespace tg::sim {
namespace {

// Blocked stands for both a frozen and a banned account, which get the same text.
enum class Verdict { Free, Limited, LimitedUntil, Blocked };

// One language's texts, as UTF-8. The rows below are filled by position, so a new field must be
// added at the same place in all of them. The months run from January and are indexed by month
// number minus one.
struct Wordings {
    const char *language;
    const char *free_text;
    const char *limited;        // without end
    const char *limited_until;  // "%1" is the release time
    const char *blocked;
    const char *months[12];
};

// clang-format off
const Wordings WORDINGS[] = {
    {"en",
     "Good news, no limits are currently applied to your account. You're free as a bird!",
     "Unfortunately, some phone numbers may trigger a harsh response from our anti-spam systems. If you think "
     "this is the case with you, you can submit a complaint to our moderators or subscribe to Telegram Premium "
     "to get less strict limits.\n\nWhile the account is limited, you will not be able to send messages to "
     "people who do not have your number in their phone contacts or add them to groups and channels. Of "
     "course, when people contact you first, you can always reply to them.",
     "I'm afraid some Telegram users found your messages annoying and forwarded them to our team of moderators "
     "for inspection. The moderators have confirmed the report and your account is now limited until %1.\n\n"
     "While the account is limited, you will not be able to send messages to people who do not have your "
     "number in their phone contacts or add them to groups and channels. Of course, when people contact you "
     "first, you can always reply to them.",
     "Your account was blocked for violations of the Telegram Terms of Service based on user reports "
     "confirmed by our moderators. If you think your account was limited by mistake, you can submit a "
     "complaint to our moderators.",
     {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"}},
    {"zh",
     "好消息，目前没有对您的账号施加任何限制。您像鸟儿一样自由！",
     "很抱歉，一些电话号码可能会触发我们反垃圾系统的严格响应。如果您认为限制有误，可以向我们的版主提交申诉，"
     "或订阅 Telegram Premium 以获得较宽松的限制。\n\n在账号受限期间，您将无法给不在通讯录的人发消息，"
     "也无法将他们添加到群组和频道。当然，当别人先联系你时，你可以回复他们。",
     "很抱歉，一些 Telegram 用户认为您的消息令人厌烦，并将其转发给我们的版主进行审查。版主已确认该举报，"
     "您的账号被限制到 %1。\n\n在账号受限期间，您将无法给不在通讯录的人发消息，也无法将他们添加到群组和频道。"
     "当然，当别人先联系你时，你可以回复他们。",
     "您的账号已被限制：根据经版主确认的用户举报，您的账号因违反 Telegram 服务条款而被封禁。"
     "如果您认为限制有误，可以提交申诉。",
     {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}},
    {"ru",
     "Хорошие новости! К вашему аккаунту не применены ограничения. Вы свободны, как птица!",
     "К сожалению, некоторые номера телефонов вызывают жёсткую реакцию нашей системы антиспам. Если вы "
     "считаете, что это ваш случай, вы можете подать жалобу нашим модераторам.\n\nПока ваш аккаунт ограничен, "
     "вы не сможете писать незнакомым людям, у которых нет вашего номера, и не сможете добавлять их в группы и "
     "каналы. Если вам напишут первыми, вы всегда сможете ответить.",
     "К сожалению, некоторые пользователи Telegram сочли ваши сообщения назойливыми и переслали их нашим "
     "модераторам. Модераторы подтвердили жалобу, и ваш аккаунт ограничен до %1.\n\nПока аккаунт ограничен, "
     "вы не сможете писать незнакомым людям и не сможете добавлять их в группы и каналы.",
     "Ваш аккаунт ограничен за нарушение Условий использования Telegram по жалобам пользователей, "
     "подтверждённым модераторами. Если вы считаете, что это ошибка, вы можете подать жалобу.",
     {"янв", "фев", "мар", "апр", "май", "июн", "июл", "авг", "сен", "окт", "ноя", "дек"}},
    {"es",
     "¡Buenas noticias! No hay restricciones en tu cuenta. ¡Eres libre como un pájaro!",
     "Lamentablemente, algunos números de teléfono pueden provocar una respuesta severa de nuestro sistema "
     "anti-spam. Si crees que tu cuenta fue limitada por error, puedes presentar una queja a nuestros "
     "moderadores.\n\nMientras tu cuenta está limitada, no podrás enviar mensajes a personas que no tengan tu "
     "número guardado ni añadirlos a grupos y canales.",
     "Lo sentimos, algunos usuarios de Telegram consideraron molestos tus mensajes y los reenviaron a nuestros "
     "moderadores. Los moderadores confirmaron la denuncia y tu cuenta está limitada hasta el %1.\n\n"
     "Mientras tu cuenta está limitada, no podrás escribir a desconocidos ni añadirlos a grupos y canales.",
     "Tu cuenta está limitada por infringir los Términos de servicio de Telegram según denuncias confirmadas "
     "por nuestros moderadores. Si crees que tu cuenta fue limitada por error, puedes presentar una queja.",
     {"ene", "feb", "mar", "abr", "may", "jun", "jul", "ago", "sep", "oct", "nov", "dic"}},
};
// clang-format on

const Wordings &wordings_for(const QString &language) {
    // The whole code must match, ignoring case: "RU" finds Russian, while "en-US" matches no row.
    // Unknown languages fall back to the first row, so English has to stay first.
    for (const Wordings &w : WORDINGS)
        if (language.compare(QLatin1String(w.language), Qt::CaseInsensitive) == 0)
            return w;
    return WORDINGS[0];
}

QString release_time(const Wordings &w, qint64 until) {
    // UTC keeps the text independent of the machine's time zone and agrees with the "UTC" written
    // after the time.
    const QDateTime t = QDateTime::fromSecsSinceEpoch(until, QTimeZone::utc());
    const QDate d = t.date();
    // Seconds are cut off, not rounded: a limit ending at 10:05:59 is shown as 10:05.
    const QString time = t.toString(QStringLiteral("HH:mm"));
    // Chinese writes the date from numbers, year first, so the month names of its row are not
    // used: 0 gives 1970年1月1日 00:00 UTC.
    if (QLatin1String(w.language) == QLatin1String("zh"))
        return QStringLiteral("%1年%2月%3日 %4 UTC").arg(d.year()).arg(d.month()).arg(d.day()).arg(time);
    // Day, month name, year: 0 gives "1 Jan 1970, 00:00 UTC" in English.
    return QStringLiteral("%1 %2 %3, %4 UTC")
        .arg(d.day())
        .arg(QString::fromUtf8(w.months[d.month() - 1]))
        .arg(d.year())
        .arg(time);
}

}  // namespace

QString sim_spambot_answer(const SimState &state, qint64 account) {
    // May be null, which counts as a free account that reads English.
    const SimAccountState *s = state.rules.state_of(account);
    const Wordings &w = wordings_for(s ? s->language : QStringLiteral("en"));
    // The order of the tests decides: a frozen or banned account is reported as blocked even when
    // it is also limited. A limit whose end has come falls through to Free: with limited_until at
    // 1000, the account is limited at 999 and free at 1000.
    Verdict verdict = Verdict::Free;
    if (s && (s->frozen || s->banned))
        verdict = Verdict::Blocked;
    else if (s && s->limit == AccountLimit::Limited)
        verdict = Verdict::Limited;
    else if (s && s->limit == AccountLimit::LimitedUntil && state.now < s->limited_until)
        verdict = Verdict::LimitedUntil;
    switch (verdict) {
        case Verdict::Free:
            return QString::fromUtf8(w.free_text);
        case Verdict::Limited:
            return QString::fromUtf8(w.limited);
        case Verdict::LimitedUntil:
            // The pointer cannot be null here, because this verdict is given only after it was
            // tested. The text must keep its "%1", or the release time has nowhere to go.
            return QString::fromUtf8(w.limited_until).arg(release_time(w, s->limited_until));
        case Verdict::Blocked:
            return QString::fromUtf8(w.blocked);
    }
    // None of the four verdicts gets here.
    return {};
}

}  // namespace tg::sim
