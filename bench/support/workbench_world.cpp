#include "support/workbench_world.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QStringList>

#include <algorithm>
#include <cstdio>

namespace {

// The bases are far enough apart that account, listener, bot and customer ids do not meet at
// benchmark sizes. The user ids exceed 32 bits, hence qint64. They go into JSON as doubles, which
// hold integers exactly up to 2^53, far above these values.
constexpr qint64 ACCOUNT_USER_BASE = 7600000001;
constexpr qint64 CUSTOMER_USER_BASE = 7700000001;
constexpr qint64 GROUP_BASE = 4600001;
constexpr qint64 LISTENER_USER = 7690000001;
constexpr qint64 SOURCE_BOT = 7690000002;
constexpr qint64 LEADS_GROUP = 1860000001;

const QStringList SURNAMES = {QStringLiteral("陈"), QStringLiteral("李"), QStringLiteral("王"), QStringLiteral("张"),
                              QStringLiteral("刘"), QStringLiteral("黄"), QStringLiteral("周"), QStringLiteral("吴")};
const QStringList GIVEN = {QStringLiteral("晓雨"), QStringLiteral("浩然"), QStringLiteral("子涵"), QStringLiteral("一诺"),
                           QStringLiteral("欣怡"), QStringLiteral("宇轩"), QStringLiteral("梓萱"), QStringLiteral("俊杰")};
const QStringList FIRST_EN = {QStringLiteral("Emma"), QStringLiteral("Lucas"), QStringLiteral("Olivia"),
                              QStringLiteral("Noah"), QStringLiteral("Mia"), QStringLiteral("Liam")};
const QStringList LAST_EN = {QStringLiteral("Clarke"), QStringLiteral("Martin"), QStringLiteral("Brown"),
                             QStringLiteral("Wilson"), QStringLiteral("Chen"), QStringLiteral("Garcia")};
// Dialogs and groups pick from these at random, while lead posts walk through them in order. They
// mix Chinese, English and an emoji, so text of different scripts and widths gets laid out.
const QStringList LINES = {
    QStringLiteral("你好，请问这款还有货吗？"),
    QStringLiteral("有的，今天下单明天发货。"),
    QStringLiteral("Can you send the price list for 500 units?"),
    QStringLiteral("Sure, attached below. MOQ is 200."),
    QStringLiteral("运费怎么算？到新加坡大概几天？"),
    QStringLiteral("海运 12 天左右，空运 4 天。"),
    QStringLiteral("Please confirm the colour options before Friday 🙏"),
    QStringLiteral("好的，样品今天寄出，单号稍后发您。"),
    QStringLiteral("Is there a discount for repeat orders?"),
    QStringLiteral("老客户九五折，满 1000 件再谈。"),
};
const QStringList STATUSES = {QStringLiteral("online"), QStringLiteral("recently"), QStringLiteral("last_week"),
                              QStringLiteral("offline")};

// Pads the index to six digits: prefix 86139 and index 1 give 86139000001. Each kind of user has
// its own prefix, which keeps the numbers distinct.
QString phone(const QString &prefix, int index) {
    return prefix + QStringLiteral("%1").arg(index, 6, 10, QLatin1Char('0'));
}

QString peer_of_user(qint64 id) { return QStringLiteral("user:%1").arg(id); }

}  // namespace

QString workbench_world_session(int account_index) {
    // Numbers start at 1 and are padded to three digits, so index 41 gives bench/wb042; a number
    // above 999 simply gets longer.
    return QStringLiteral("bench/wb%1").arg(account_index + 1, 3, 10, QLatin1Char('0'));
}

qint64 workbench_world_user(int account_index) { return ACCOUNT_USER_BASE + account_index; }

QString workbench_world_listener_session() { return QStringLiteral("bench_listener"); }
qint64 workbench_world_source_bot() { return SOURCE_BOT; }
qint64 workbench_world_leads_group() { return LEADS_GROUP; }
qint64 workbench_world_customer(int index) { return CUSTOMER_USER_BASE + index; }

QJsonObject generate_workbench_world(const WorkbenchWorldSpec &spec) {
    // Seeded from the spec alone, so that equal specs produce equal worlds.
    QRandomGenerator random(spec.seed);
    QJsonArray users;
    QJsonArray accounts;
    for (int i = 0; i < spec.accounts; ++i) {
        QJsonObject user{{QStringLiteral("id"), double(workbench_world_user(i))},
                         {QStringLiteral("phone"), phone(QStringLiteral("86139"), i + 1)},
                         {QStringLiteral("first_name"), SURNAMES[i % SURNAMES.size()]},
                         {QStringLiteral("last_name"), GIVEN[(i / SURNAMES.size()) % GIVEN.size()]},
                         {QStringLiteral("username"), QStringLiteral("bench_desk_%1").arg(i + 1)},
                         {QStringLiteral("status"), STATUSES[int(random.bounded(STATUSES.size()))]},
                         {QStringLiteral("photo"), i % 3 == 0}};
        // Only offline accounts carry a last-seen time, from 5 to 1999 minutes. The extra draw
        // happens just for them, so a different status also shifts the later draws.
        if (user.value(QStringLiteral("status")).toString() == QLatin1String("offline"))
            user.insert(QStringLiteral("last_seen_minutes"), int(random.bounded(5, 2000)));
        users.append(user);
        accounts.append(QJsonObject{{QStringLiteral("user"), double(workbench_world_user(i))},
                                    {QStringLiteral("type"), QStringLiteral("workbench")},
                                    {QStringLiteral("session"), workbench_world_session(i)}});
    }
    // Names combine as for the accounts, but from lists of six: customer 7 is Lucas Martin, and
    // customer 36 has the same name as customer 0. Tell customers apart by id or username.
    for (int c = 0; c < spec.customers; ++c) {
        users.append(QJsonObject{{QStringLiteral("id"), double(CUSTOMER_USER_BASE + c)},
                                 {QStringLiteral("phone"), phone(QStringLiteral("65912"), c + 1)},
                                 {QStringLiteral("first_name"), FIRST_EN[c % FIRST_EN.size()]},
                                 {QStringLiteral("last_name"), LAST_EN[(c / FIRST_EN.size()) % LAST_EN.size()]},
                                 {QStringLiteral("username"), QStringLiteral("buyer_%1").arg(c + 1)},
                                 {QStringLiteral("status"), STATUSES[int(random.bounded(STATUSES.size()))]},
                                 {QStringLiteral("photo"), c % 4 == 0}});
    }

    QJsonArray chats;
    QJsonArray messages;
    // Used as a divisor below, so it must not be 0.
    const int customers = std::max(1, spec.customers);
    for (int i = 0; i < spec.accounts; ++i) {
        const qint64 me = workbench_world_user(i);
        // The range is half-open: large_first 30 with large_accounts 2 selects accounts 30 and 31,
        // and a count of 0 selects none.
        const bool large = i >= spec.large_first && i < spec.large_first + spec.large_accounts;
        // 13 shares no factor with a customer count of 60, so every dialog has its own customer.
        const int dialogs = large ? std::min(spec.large_dialogs, customers) : spec.dialogs_per_account;
        const int per_dialog = large ? spec.large_messages : spec.messages_per_dialog;
        for (int d = 0; d < dialogs; ++d) {
            // The account index shifts the starting customer, so neighbouring accounts do not list
            // the same people in the same order. With 60 customers, account 1 and dialog 5 give (7
            // + 65) % 60 = 12. A customer count divisible by 13 would make dialogs of one account
            // share customers.
            const qint64 customer = CUSTOMER_USER_BASE + (i * 7 + d * 13) % customers;
            // Older dialogs first, so the first dialog is the newest in the list.
            const int base_minutes = 60 * (dialogs - d) + int(random.bounded(50));
            for (int m = 0; m < per_dialog; ++m) {
                // The customer opens and the sides alternate, so an even message count, such as
                // the default 8, ends with the account's own message.
                const bool from_customer = m % 2 == 0;
                const bool last = m == per_dialog - 1;
                QJsonObject message{
                    {QStringLiteral("from"), double(from_customer ? customer : me)},
                    {QStringLiteral("to"), peer_of_user(from_customer ? me : customer)},
                    {QStringLiteral("text"), LINES[int(random.bounded(LINES.size()))]},
                    {QStringLiteral("minutes_ago"), base_minutes - m * 3}};
                messages.append(message);
                // The newest dialog of an alerting account ends with a customer's message not read yet.
                if (last && d == dialogs - 1 && i < spec.alerting_accounts)
                    messages.append(QJsonObject{{QStringLiteral("from"), double(customer)},
                                                {QStringLiteral("to"), peer_of_user(me)},
                                                {QStringLiteral("text"), QStringLiteral("在吗？想下单")},
                                                {QStringLiteral("minutes_ago"), 1},
                                                {QStringLiteral("read"), false}});
            }
        }
    }
    // A size of 1 or less means no groups. It also keeps the loop below from running with a step
    // of 0, which would never end.
    if (spec.accounts_per_group > 1) {
        for (int start = 0, g = 0; start < spec.accounts; start += spec.accounts_per_group, ++g) {
            QJsonArray members;
            // The last group takes whatever remains: 25 accounts in tens give groups of 10, 10 and
            // 5.
            const int end = std::min(spec.accounts, start + spec.accounts_per_group);
            for (int i = start; i < end; ++i)
                members.append(double(workbench_world_user(i)));
            // One customer joins each group, taken in turn and starting over when there are more
            // groups than customers.
            members.append(double(CUSTOMER_USER_BASE + g % customers));
            const qint64 id = GROUP_BASE + g;
            chats.append(QJsonObject{{QStringLiteral("id"), double(id)},
                                     {QStringLiteral("title"), QStringLiteral("客户群 %1").arg(g + 1)},
                                     {QStringLiteral("creator"), double(workbench_world_user(start))},
                                     {QStringLiteral("members"), members}});
            for (int m = 0; m < 5; ++m)
                messages.append(QJsonObject{
                    {QStringLiteral("from"), double(workbench_world_user(start + m % (end - start)))},
                    {QStringLiteral("to"), QStringLiteral("chat:%1").arg(id)},
                    {QStringLiteral("text"), LINES[int(random.bounded(LINES.size()))]},
                    {QStringLiteral("minutes_ago"), 500 - m * 20}});
        }
    }

    // Both arrays stay empty without a listener but are still written, so the world has the same
    // keys either way.
    QJsonArray channels;
    QJsonArray source_posts;
    // This part comes last and draws nothing at random, so switching the listener on adds to the
    // world without changing the accounts, dialogs or groups generated above.
    if (spec.listener) {
        users.append(QJsonObject{{QStringLiteral("id"), double(LISTENER_USER)},
                                 {QStringLiteral("phone"), phone(QStringLiteral("86137"), 1)},
                                 {QStringLiteral("first_name"), QStringLiteral("监听")},
                                 {QStringLiteral("status"), QStringLiteral("online")}});
        accounts.append(QJsonObject{{QStringLiteral("user"), double(LISTENER_USER)},
                                    {QStringLiteral("type"), QStringLiteral("listener")},
                                    {QStringLiteral("session"), workbench_world_listener_session()}});
        users.append(QJsonObject{{QStringLiteral("id"), double(SOURCE_BOT)},
                                 {QStringLiteral("first_name"), QStringLiteral("Lead Radar")},
                                 {QStringLiteral("username"), QStringLiteral("bench_lead_bot")},
                                 {QStringLiteral("bot"), true},
                                 {QStringLiteral("bot_role"), QStringLiteral("source")}});
        // The listener and the bot are members along with every customer, so each customer a lead
        // post names belongs to the group.
        QJsonArray members{double(LISTENER_USER), double(SOURCE_BOT)};
        for (int c = 0; c < spec.customers; ++c)
            members.append(double(CUSTOMER_USER_BASE + c));
        channels.append(QJsonObject{{QStringLiteral("id"), double(LEADS_GROUP)},
                                    {QStringLiteral("title"), QStringLiteral("线索群 Leads")},
                                    {QStringLiteral("megagroup"), true},
                                    {QStringLiteral("creator"), double(LISTENER_USER)},
                                    {QStringLiteral("members"), members}});
        // At most one post per customer, from customer 0 upwards. Three posts are 3, 2 and 1
        // minutes old, so they are listed oldest first and the age never drops below 1.
        for (int p = 0; p < std::min(spec.lead_posts, spec.customers); ++p)
            source_posts.append(QJsonObject{{QStringLiteral("bot"), double(SOURCE_BOT)},
                                            {QStringLiteral("to"), QStringLiteral("channel:%1").arg(LEADS_GROUP)},
                                            {QStringLiteral("customer"), double(CUSTOMER_USER_BASE + p)},
                                            {QStringLiteral("button"), QStringLiteral("username_url")},
                                            {QStringLiteral("note"), LINES[p % LINES.size()]},
                                            {QStringLiteral("minutes_ago"), spec.lead_posts - p}});
    }

    return QJsonObject{{QStringLiteral("name"), QStringLiteral("Workbench benchmark world")},
                       {QStringLiteral("secret"), QStringLiteral("tessaline-bench-world-%1").arg(spec.seed)},
                       {QStringLiteral("api_id"), 20269901},
                       {QStringLiteral("api_hash"), QStringLiteral("0badc0ffee0ddba11ad0be5ca1ab1e00")},
                       {QStringLiteral("login_code"), QStringLiteral("13579")},
                       {QStringLiteral("latency_ms"), spec.latency_ms},
                       {QStringLiteral("users"), users},
                       {QStringLiteral("accounts"), accounts},
                       {QStringLiteral("chats"), chats},
                       {QStringLiteral("channels"), channels},
                       {QStringLiteral("messages"), messages},
                       {QStringLiteral("source_posts"), source_posts}};
}

// Generates the whole world in memory and then writes it as compact JSON.
bool write_workbench_world(const WorkbenchWorldSpec &spec, const QString &path) {
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failure
    // leaves an existing world file as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(QJsonDocument(generate_workbench_world(spec)).toJson(QJsonDocument::Compact));
    // A failed write is remembered by QSaveFile and makes commit() return false, so this one
    // result covers the write above too.
    return file.commit();
}

bool install_workbench_world(const WorkbenchWorldSpec &spec, const QString &home, const QString &file_name) {
    qputenv("TESSALINE_LOOPBACK_ONLY", "1");
    qputenv("TESSALINE_HOME", QFile::encodeName(home));
    qputenv("TESSALINE_KEY_DIR", QFile::encodeName(QDir(home).filePath(QStringLiteral(".keys"))));
    const QString world_path = QDir(home).filePath(file_name);
    if (!write_workbench_world(spec, world_path)) {
        std::fprintf(stderr, "cannot write the world file\n");
        return false;
    }
    qputenv("TESSALINE_SANDBOX", QFile::encodeName(world_path));
    return true;
}
