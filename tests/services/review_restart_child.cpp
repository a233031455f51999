// The program that test_review_sender kills. It sends one approved review item the way the
// workbench does, from two accounts of a simulated world built here, and dies by SIGKILL at the step
// it is told: nothing of it unwinds, so the database holds exactly what was committed by then.
//
//   review_restart_child <application root> first <step>   capture, approve, send; die at <step>
//   review_restart_child <application root> second         start again: settle the queue, capture
//                                                           the same post, approve what is pending
//
// Steps: "scheduled" (the account allocated and written), "sending", "in_flight" (the send has
// reached Telegram, no answer yet), "sent" (answered, result not written), "sent_waiting",
// "finished". Before it dies or ends it writes how many messages it sent the customer to
// <root>/sent_<mode>.txt.

#include "accounts/proxy_service.h"
#include "accounts/session_manager.h"
#include "core/async/spawn.h"
#include "core/config_store.h"
#include "core/paths.h"
#include "services/review_sender.h"
#include "storage/db_writer.h"
#include "storage/storage.h"
#include "support/sim_world_builder.h"
#include "telegram/backend.h"
#include "telegram/sim/sim_backend.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTimer>

#include <csignal>
#include <cstdlib>
#include <memory>

#include <unistd.h>

namespace {

const QString SOURCE_CHAT = QStringLiteral("-100777");
constexpr qint64 SOURCE_POST = 55;
const QString TARGET = QStringLiteral("@late_customer");

struct Child {
    QString root;
    QString mode;
    QString stop_at;
    test_support::SimWorldBuilder sim;
    qint64 account_a = 0;
    qint64 customer = 0;
    std::unique_ptr<Storage> storage;
    std::unique_ptr<ProxyService> proxies;
    std::unique_ptr<SessionManager> manager;
    std::unique_ptr<DBWriter> db;
    std::unique_ptr<ReviewSender> sender;

    int sent_to_customer() const {
        int count = 0;
        for (const tg::sim::SimRequestRecord &r : sim.world()->requests())
            if (r.method == QLatin1String("messages.sendMessage") &&
                r.request.get_object("peer").get_long("user_id") == customer)
                ++count;
        return count;
    }

    // Written and synced before the process goes, however it goes.
    void report() const {
        QFile out(QDir(root).filePath(QStringLiteral("sent_%1.txt").arg(mode)));
        if (out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            out.write(QByteArray::number(sent_to_customer()));
            out.flush();
            ::fsync(out.handle());
        }
    }
    [[noreturn]] void die() const {
        report();
        ::raise(SIGKILL);
        std::_Exit(9);
    }
    [[noreturn]] void end(int code) const {
        report();
        std::_Exit(code);
    }

    // What the listener does with the bot post it sees again after a restart.
    void capture() {
        if (!storage->has_review_item_for_source(SOURCE_CHAT, SOURCE_POST, TARGET))
            storage->create_review_items_from_text(QString(), SOURCE_CHAT, SOURCE_POST, QString(),
                                                   QStringLiteral("新客户"), {TARGET});
    }

    void set_up() {
        qputenv("TESSALINE_HOME", QFile::encodeName(root));
        qputenv("TESSALINE_KEY_DIR", QFile::encodeName(QDir(root).filePath(QStringLiteral("keys"))));
        save_api_credentials(QStringLiteral("12345"), QStringLiteral("0123456789abcdef0123456789abcdef"));
        tg::set_default_backend_factory(tg::sim::sim_backend_factory(sim.world()));
        storage = std::make_unique<Storage>(database_path());
        proxies = std::make_unique<ProxyService>(*storage, QList<ProxyProbeEndpoint>{});
        // Each run has a world of its own: its accounts sign in afresh under the kept names.
        QList<SendingAccount> orbs;
        for (int i = 0; i < 2; ++i) {
            const QString name = QStringLiteral("acc_%1").arg(QChar('a' + i));
            const qint64 user = sim.user(QStringLiteral("Account %1").arg(i + 1));
            if (i == 0)
                account_a = user;
            const QString path = QDir(sessions_dir()).filePath(name);
            QFile::remove(path + QStringLiteral(".session"));
            sim.settings(user, path);
            orbs << SendingAccount{name, QString(), i + 1};
        }
        customer = sim.user(QStringLiteral("Late"), {}, QStringLiteral("late_customer"));
        manager = std::make_unique<SessionManager>(*storage, *proxies);
        db = std::make_unique<DBWriter>(std::shared_ptr<Storage>(storage.get(), [](Storage *) {}));
        ReviewSender::Hooks hooks;
        hooks.matrix_accounts = [orbs] { return orbs; };
        hooks.step_done = [this](const QString &step) {
            if (mode == QLatin1String("first") && step == stop_at)
                die();
        };
        sender = std::make_unique<ReviewSender>(std::shared_ptr<Storage>(storage.get(), [](Storage *) {}), db.get(),
                                                manager.get(), hooks);
    }

    qint64 template_id() {
        const QList<TemplateRecord> kept = storage->get_templates();
        if (!kept.isEmpty())
            return kept.first().id;
        TemplateRecord record;
        record.name = QStringLiteral("问候");
        record.content = QStringLiteral("您好，这里是客服");
        return storage->save_template(0, record);
    }

    // What an approval does: the next account, the item scheduled on it, then the sending loop.
    QCoro::Task<void> approve(qint64 item_id, qint64 template_record) {
        QCoro::Task<SendingAllocation> allocating = sender->_allocate_round_robin_session_async();
        const SendingAllocation first = co_await std::move(allocating);
        storage->update_review_item_status(item_id, QStringLiteral("scheduled"), first.session_name,
                                           first.display_slot, template_record, first.round_no,
                                           QStringLiteral("已安排"));
        if (mode == QLatin1String("first") && stop_at == QLatin1String("scheduled"))
            die();
        QCoro::Task<void> sending = sender->_send_review_item(item_id);
        co_await std::move(sending);
    }

    QCoro::Task<void> run() {
        const qint64 template_record = template_id();
        if (mode == QLatin1String("first")) {
            if (stop_at == QLatin1String("in_flight")) {
                // Telegram takes the request and never answers; the program dies while it waits.
                sim.world()->inject_fault(tg::sim::SimFault::timeout(QStringLiteral("messages.sendMessage"), account_a));
                auto *watch = new QTimer(QCoreApplication::instance());
                QObject::connect(watch, &QTimer::timeout, [this] {
                    if (sent_to_customer() > 0)
                        die();
                });
                watch->start(5);
            }
            capture();
            const qint64 item_id = storage->get_review_items().first().id;
            QCoro::Task<void> approving = approve(item_id, template_record);
            co_await std::move(approving);
        } else {
            storage->finalize_review_items_on_shutdown();
            capture();
            for (const ReviewItem &item : storage->get_review_items()) {
                if (item.status != QLatin1String("pending_review"))
                    continue;
                QCoro::Task<void> approving = approve(item.id, template_record);
                co_await std::move(approving);
            }
        }
        end(0);
    }
};

QCoro::Task<void> run_child(Child *child) {
    try {
        QCoro::Task<void> running = child->run();
        co_await std::move(running);
    } catch (...) {
        child->end(3);
    }
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3)
        return 2;
    auto *child = new Child;
    child->root = args.at(1);
    child->mode = args.at(2);
    child->stop_at = args.value(3);
    child->set_up();
    QTimer::singleShot(0, &app, [child] { spawn(run_child(child), nullptr, QStringLiteral("review restart child")); });
    QTimer::singleShot(60000, &app, [child] { child->end(4); });
    return app.exec();
}
