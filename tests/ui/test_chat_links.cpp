// Links, profiles, inline buttons and media of the chat view on the workbench page: what a link
// points at, which links ever reach the desktop, the profile windows and their actions, button
// presses, media downloads and previews, received executables, and the day separators.

#include "chat_link_fixture.h"

using namespace chat_link_fixture;

// Checks how the chat view treats links, profile windows, inline buttons, media and day
// separators. Some tests call the parsing and preview helpers directly; the others open a dialog
// through LinkFixture and call the page's hooks in place of clicks. Results mostly arrive through
// the event loop, so tests spin until a window, text or request appears and then read the records:
// f.calls for backend calls, OpenedLog for requests to the desktop, f.boxes and subtitle for what
// the operator is told. Canned answers such as f.calls.profile or f.calls.download_path have to be
// set before the hook that uses them.
class TestChatLinks : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs init before each test function and each data row. The preview caches are shared
    // by all labels, so without this a picture decoded by one test could show at once in the next.
    void init() { PreviewLabel::clear_caches(); }

    // ---- What a link points at ----

    void profile_targets_data() {
        // A target is "@name", "Type:id" or a complete invite address; an empty one means that the
        // link leads to no profile. The invite column describes the target, not the link it came
        // from.
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("invite");
        QTest::newRow("public user link") << "https://t.me/alice_01"
                                          << "@alice_01" << false;
        // The scheme may be missing, and the post number after the name is dropped.
        QTest::newRow("no scheme, post path") << "t.me/alice_01/123"
                                              << "@alice_01" << false;
        // telegram.me counts like t.me, and the name keeps its letter case.
        QTest::newRow("long host over http") << "http://telegram.me/Alice_01"
                                             << "@Alice_01" << false;
        QTest::newRow("mention anchor") << "https://t.me/shop_owner"
                                        << "@shop_owner" << false;
        // An invite carries no public name, so the address itself is the target. The next row
        // shows that a missing scheme is filled in with https.
        QTest::newRow("plus invite") << "https://t.me/+AbCdEf12"
                                     << "https://t.me/+AbCdEf12" << true;
        QTest::newRow("joinchat invite") << "t.me/joinchat/AbCd"
                                         << "https://t.me/joinchat/AbCd" << true;
        QTest::newRow("tg resolve") << "tg://resolve?domain=alice_01"
                                    << "@alice_01" << false;
        QTest::newRow("tg user id") << "tg://user?id=42"
                                    << "User:42" << false;
        QTest::newRow("other tg link") << "tg://settings"
                                       << "" << false;
        QTest::newRow("peer form") << "PeerUser:5"
                                   << "User:5" << false;
        // Three things are normalised at once: the type gets its capital, the blanks around the
        // colon go, and the minus is dropped, so "channel : -100" becomes "Channel:100".
        QTest::newRow("channel form, blanks, minus") << "channel : -100"
                                                     << "Channel:100" << false;
        QTest::newRow("at name") << "@alice_01"
                                 << "@alice_01" << false;
        // Four characters after the at sign are too few for a user name, so this is no profile.
        QTest::newRow("at name too short") << "@abcd"
                                           << "" << false;
        QTest::newRow("short path") << "https://t.me/ab"
                                    << "" << false;
        QTest::newRow("other web address") << "https://example.com/alice_01"
                                           << "" << false;
        // The host has to match as a whole. "evilt.me" ends in "t.me", so a plain suffix test
        // would accept it.
        QTest::newRow("look-alike host") << "https://evilt.me/alice_01"
                                         << "" << false;
        // The invite form needs the same host check, since its path alone looks right.
        QTest::newRow("look-alike invite") << "https://evilt.me/+AbCd"
                                           << "" << false;
        QTest::newRow("file url") << "file:///C:/x.exe"
                                  << "" << false;
    }

    void profile_targets() {
        QFETCH(QString, link);
        QFETCH(QString, target);
        QFETCH(bool, invite);
        QCOMPARE(_profile_target_from_link(link), target);
        // Asked about the expected target, so an empty target must also answer false.
        QCOMPARE(_is_invite_profile_target(target), invite);
    }

    // The kind follows from the extension, whatever its letter case. GIFs are kept apart from
    // still images, and an extension such as .exe falls to "file".
    void media_kinds() {
        const QList<std::pair<QString, QString>> cases = {
            {QStringLiteral("a.GIF"), QStringLiteral("gif")},
            {QStringLiteral("a.webp"), QStringLiteral("image")},
            {QStringLiteral("a.mov"), QStringLiteral("video")},
            {QStringLiteral("voice.ogg"), QStringLiteral("audio")},
            {QStringLiteral("s.tgs"), QStringLiteral("sticker")},
            {QStringLiteral("x.exe"), QStringLiteral("file")}};
        for (const auto &[path, kind] : cases)
            QCOMPARE(infer_media_kind(path), kind);
        QVERIFY(is_direct_preview_path(QStringLiteral("/a/b.JPG")));
        // A .tgs sticker has a media kind of its own but cannot be shown directly as a picture.
        QVERIFY(!is_direct_preview_path(QStringLiteral("/a/b.tgs")));
    }

    // ---- Only web and mail addresses reach the desktop ----

    void links_reaching_the_desktop_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("opened");  // "" when nothing may be opened
        QTest::newRow("https") << "https://example.com/a?b=1"
                               << "https://example.com/a?b=1";
        QTest::newRow("http") << "http://example.com/"
                              << "http://example.com/";
        QTest::newRow("mail") << "mailto:sales@example.com"
                              << "mailto:sales@example.com";
        // "ab" is too short for a user name, so the link has no profile target and is treated as
        // an ordinary web address.
        QTest::newRow("non-user public link") << "https://t.me/ab"
                                              << "https://t.me/ab";
        QTest::newRow("file url") << "file:///C:/Windows/System32/calc.exe"
                                  << "";
        // After C++ escaping this is a network path starting with two backslashes. Opening it
        // would reach for a program on a remote share.
        QTest::newRow("unc path") << "\\\\evil.example\\share\\run.exe"
                                  << "";
        // The same share written with slashes has no scheme, and it must not be completed to https
        // either.
        QTest::newRow("unc slashes") << "//evil.example/share/run.exe"
                                     << "";
        // A URL parser can read the drive letter as a scheme, so the rule has to name the schemes
        // it allows and not merely look for one.
        QTest::newRow("drive path") << "C:/Users/x/run.bat"
                                    << "";
        // Schemes like this one and the next are handled by programs on the desktop, so being a
        // well-formed link is not enough.
        QTest::newRow("search scheme") << "search-ms:query=x&crumb=location:\\\\evil\\s"
                                       << "";
        QTest::newRow("settings scheme") << "ms-settings:privacy"
                                         << "";
        QTest::newRow("script") << "javascript:alert(1)"
                                << "";
        // This is neither a profile target nor a web or mail address, so nothing opens.
        QTest::newRow("other tg link") << "tg://settings"
                                       << "";
    }

    // Entity links (arbitrary sender text), plain links and URL buttons alike.
    void links_reaching_the_desktop() {
        QFETCH(QString, link);
        QFETCH(QString, opened);
        LinkFixture f;
        QVERIFY(f.open(101));
        OpenedLog log;

        // A text-URL entity: its href is the sender's text; the anchor the bubble gets is clicked.
        MessageEntity entity;
        // The entity covers positions 0 to 4, the word "click", while its href is unrelated to the
        // visible text.
        entity.type = QStringLiteral("MessageEntityTextUrl");
        entity.start = 0;
        entity.end = 5;
        entity.href = link;
        // The link goes through the real linkifier, so the test sees the anchor as the chat would
        // get it, escaping included.
        const QString html = linkify_chat_text(QStringLiteral("click here"), {entity});
        // The capture ends at the next double quote, so it yields the whole address only if quotes
        // inside the href were escaped.
        const QRegularExpressionMatch href =
            QRegularExpression(QStringLiteral("href=\"([^\"]*)\"")).match(html);
        QVERIFY2(href.hasMatch(), qPrintable(html));
        QString clicked = href.captured(1);
        // Undoes the HTML escaping as a text view would before reporting a click. The ampersand
        // comes last: decoding it first would turn "&amp;lt;" into "<" where "&lt;" is meant.
        clicked.replace(QStringLiteral("&quot;"), QStringLiteral("\""))
            .replace(QStringLiteral("&#39;"), QStringLiteral("'"))
            .replace(QStringLiteral("&lt;"), QStringLiteral("<"))
            .replace(QStringLiteral("&gt;"), QStringLiteral(">"))
            .replace(QStringLiteral("&amp;"), QStringLiteral("&"));
        f.hooks().open_link(clicked);
        // The whole list is compared, so a link that is opened twice fails as well as one that
        // should not open.
        QCOMPARE(log.urls(DesktopOpenKind::WebLink), opened.isEmpty() ? QStringList() : QStringList{opened});
        // A blocked link is not dropped silently; the chat line has to say that it was not opened.
        if (opened.isEmpty())
            QVERIFY2(f.subtitle().contains(QStringLiteral("未打开")), qPrintable(f.subtitle()));

        // The same address as a URL button.
        log.requests.clear();
        ButtonCell cell;
        cell.text = QStringLiteral("打开");
        cell.url = link;
        cell.kind = QStringLiteral("url");
        f.hooks().message_button(text_row(1), cell);
        QCOMPARE(log.urls(DesktopOpenKind::WebLink), opened.isEmpty() ? QStringList() : QStringList{opened});
        // The log was cleared before the button was used, so this speaks for the button alone: its
        // address is not opened as a file, and the button is not sent to the backend as a press.
        QVERIFY(log.urls(DesktopOpenKind::File).isEmpty());
        QVERIFY(f.calls.presses.isEmpty());
    }

    // A URL button is read like typed input: a missing scheme becomes https, never a file.
    void url_buttons_complete_only_to_https() {
        QCOMPARE(safe_web_url(QStringLiteral("example.com/shop")).toString(),
                 QStringLiteral("https://example.com/shop"));
        // A refusal is an invalid QUrl. Paths with a drive letter or a leading slash are not
        // completed into web addresses.
        QVERIFY(!safe_web_url(QStringLiteral("C:\\x.exe")).isValid());
        QVERIFY(!safe_web_url(QStringLiteral("/etc/passwd")).isValid());
        // An allowed scheme is not enough by itself; an address without a host is refused.
        QVERIFY(!safe_web_url(QStringLiteral("https://")).isValid());
    }

    // ---- Profiles ----

    void a_user_link_opens_the_profile_window_whose_action_opens_the_private_chat() {
        LinkFixture f;
        QVERIFY(f.open(101));
        // The canned answer is filled in before the link is opened, because the lookup returns it.
        f.calls.profile.id = 77;
        f.calls.profile.peer_key = QStringLiteral("User:77");
        f.calls.profile.type = QStringLiteral("user");
        f.calls.profile.title = QStringLiteral("Alice");
        f.calls.profile.username = QStringLiteral("alice_01");
        f.calls.profile.about = QStringLiteral("卖花的");
        OpenedLog log;
        f.hooks().open_link(QStringLiteral("https://t.me/alice_01"));
        QVERIFY(spin_until([&] { return f.profile_windows().size() == 1; }, 3s));
        QCOMPARE(f.calls.lookups, QStringList{QStringLiteral("@alice_01")});
        ProfileInfoDialog *window = f.profile_windows().first();
        QVERIFY(window->isVisible());
        QCOMPARE(window->fields().size(), 3);
        // The username is stored bare and shown with the at sign: alice_01 becomes "@alice_01".
        QCOMPARE(window->fields().at(1).second, QStringLiteral("@alice_01"));
        QVERIFY(window->primary_button());
        QCOMPARE(window->primary_button()->text(), ChatLinkController::OPEN_PRIVATE_TEXT);

        // The window closes and deletes itself after this click, so the pointer must not be used
        // again.
        window->primary_button()->click();
        // Waiting for idle as well as the peer id lets the work started by the chat switch finish
        // before the list is read.
        QVERIFY(spin_until([&] { return f.page->current_peer_id() == 77 && f.idle(); }, 3s));
        // The chat was not in the list before; opening it puts its row at the top.
        QCOMPARE(f.page->dialog_list()->dialog_rows().value(0).peer_key, QStringLiteral("User:77"));
        QCOMPARE(f.page->dialog_list()->dialog_rows().value(0).display_identity, QStringLiteral("@alice_01"));
        QVERIFY(spin_until([&] { return f.profile_windows().isEmpty(); }, 2s));  // closed and deleted
        // The t.me link was handled inside the program, so nothing was sent to the desktop.
        QVERIFY(log.requests.isEmpty());
    }

    void an_invite_opens_the_invite_window_whose_action_joins_and_opens() {
        LinkFixture f;
        QVERIFY(f.open(101));
        // This is the answer to the join, which supplies the peer to open; the invite address
        // itself does not contain it.
        f.calls.joined.peer_id = 900;
        f.calls.joined.peer_key = QStringLiteral("Channel:900");
        f.calls.joined.title = QStringLiteral("花友群");
        f.hooks().open_link(QStringLiteral("https://t.me/+AbCdEf12"));
        QVERIFY(spin_until([&] { return f.profile_windows().size() == 1; }, 3s));
        QVERIFY(f.calls.lookups.isEmpty());  // nothing to look up: the window is made on the spot
        ProfileInfoDialog *window = f.profile_windows().first();
        QCOMPARE(window->profile().title, ChatLinkController::INVITE_TITLE);
        QCOMPARE(window->primary_button()->text(), ChatLinkController::JOIN_OR_OPEN_TEXT);
        window->primary_button()->click();
        QVERIFY(spin_until([&] { return f.page->current_peer_id() == 900 && f.idle(); }, 3s));
        // The join call receives the full invite address, and it happens once.
        QCOMPARE(f.calls.joins, QStringList{QStringLiteral("https://t.me/+AbCdEf12")});
        QCOMPARE(f.page->dialog_list()->dialog_rows().value(0).title, QStringLiteral("花友群"));
    }

    void a_failed_lookup_and_no_account_are_told_on_the_chat_line() {
        LinkFixture f;
        QVERIFY(f.open(101));
        // The failure has to show on the chat line, with no profile window left behind. Only the
        // prefix is compared, since the error text follows it.
        f.calls.fail_lookup = true;
        f.hooks().open_link(QStringLiteral("@nobody_here"));
        QVERIFY(spin_until([&] { return f.subtitle().startsWith(QStringLiteral("资料读取失败：")); }, 3s));
        QVERIFY(f.profile_windows().isEmpty());
    }

    void the_header_profile_button_shows_the_open_dialog_profile() {
        LinkFixture f;
        // Clicked before a dialog is open: the hint appears at once and no lookup is recorded, as
        // the single lookup compared below confirms.
        f.page->ui().profile_btn->click();
        QCOMPARE(f.subtitle(), QStringLiteral("请先打开一个客户、群组或频道。"));
        QVERIFY(f.open(101));
        f.calls.profile.id = 101;
        f.calls.profile.type = QStringLiteral("user");
        f.calls.profile.title = QStringLiteral("dialog 101");
        f.page->ui().profile_btn->click();
        QVERIFY(spin_until([&] { return f.profile_windows().size() == 1; }, 3s));
        // The header looks the profile up by peer key, which also works for a peer without a
        // public name.
        QCOMPARE(f.calls.lookups, QStringList{QStringLiteral("User:101")});
        // The chat in question is already open, so the window offers no action.
        QVERIFY(!f.profile_windows().first()->primary_button());
    }

    // ---- Inline buttons ----

    void a_callback_button_is_pressed_once_and_told() {
        LinkFixture f;
        QVERIFY(f.open(101));
        ButtonCell cell;
        cell.text = QStringLiteral("帮助");
        cell.kind = QStringLiteral("callback");
        // The button's position is part of the press: row 1 and column 0 are the last two parts of
        // the recorded call below.
        cell.row = 1;
        cell.col = 0;
        // Both clicks happen without the event loop running in between, so the first press is
        // still pending when the second arrives.
        f.hooks().message_button(text_row(5), cell);
        f.hooks().message_button(text_row(5), cell);  // a second click while the first runs
        QVERIFY(spin_until([&] { return f.subtitle() == QStringLiteral("按钮已发送"); }, 3s));
        // The record reads account, peer, message id, row and column. A single entry shows that
        // the second click was swallowed.
        QCOMPARE(f.calls.presses, QStringList{QStringLiteral("acc000|User:101|5|1|0")});
        // A message with id 0 cannot be addressed, so the press is refused at once and the count
        // stays at 1.
        f.hooks().message_button(text_row(0), cell);
        QCOMPARE(f.subtitle(), QStringLiteral("这个按钮暂时不能点击"));
        QCOMPARE(f.calls.presses.size(), 1);
    }

    // ---- Media ----

    void a_second_load_click_while_the_first_runs_downloads_once() {
        LinkFixture f;
        QTemporaryDir dir;
        MessageRow row = text_row(9, QString());
        row.media_kind = QStringLiteral("image");
        QVERIFY(f.open(101, {row}));
        f.calls.download_path = write_png(dir.path(), QStringLiteral("full.jpg"), QSize(800, 600));
        // Holds the download open, so that the second click is certain to fall into its running
        // time.
        f.calls.hold_downloads = true;
        f.hooks().open_media(row, false);
        // Waits until the first download has reached the backend; only then is a second click a
        // real duplicate.
        QVERIFY(spin_until([&] { return f.calls.downloads.size() == 1; }, 2s));
        f.hooks().open_media(row, false);
        // Gives a mistaken second download time to be recorded before the first is released.
        spin_for(50ms);
        f.calls.hold_downloads = false;
        QVERIFY(spin_until([&] { return f.subtitle() == QStringLiteral("图片已加载") && f.idle(); }, 3s));
        QCOMPARE(f.calls.downloads, QStringList{QStringLiteral("User:101|9")});
        // The downloaded path is written back to the stored history as both file and preview, so
        // the row read from there can be opened without another download.
        const MessageRow cached = f.page->store().history(SESSION, 101).value(0);
        QCOMPARE(cached.media_path, f.calls.download_path);
        QCOMPARE(cached.media_preview, f.calls.download_path);
        // The rebuilt bubble shows the picture; a click on it opens the preview without a download.
        QVERIFY(spin_until(
            [&] {
                // The bubble is rebuilt after the download and may be missing for a moment, so it
                // is tested before its label.
                return f.page->message_view()->bubble_at(0) &&
                       f.page->message_view()->bubble_at(0)->preview_label;
            },
            3s));
        // The stored row is passed here, not the original one, whose media_path is still empty.
        f.hooks().open_media(cached, true);
        QVERIFY(spin_until([&] { return f.media()->open_preview_windows().size() == 1; }, 3s));
        QCOMPARE(f.calls.downloads.size(), 1);
        MediaPreviewDialog *window = f.media()->open_preview_windows().first();
        QVERIFY(window->preview());
        QCOMPARE(window->info_label()->text(), QStringLiteral("图片预览"));
        // The window opens before its picture is decoded, so the pixmap is read only once it is
        // shown.
        QVERIFY(spin_until([&] { return window->preview()->picture_shown(); }, 3s));
        // The 800 by 600 picture is reduced with its proportions kept: 480 / 600 is 0.8, and 800
        // times 0.8 is 640.
        QCOMPARE(window->preview()->pixmap().size(), QSize(640, 480));
    }

    void a_gif_with_only_a_thumbnail_is_downloaded_first() {
        LinkFixture f;
        QTemporaryDir dir;
        MessageRow row = text_row(11, QString());
        row.media_kind = QStringLiteral("gif");
        // The row has a still thumbnail but no media_path. The thumbnail alone must not be taken
        // for the animation.
        row.media_preview = write_png(dir.path(), QStringLiteral("thumb.png"), QSize(90, 60));
        QVERIFY(f.open(101, {row}));
        QImage frame(QSize(40, 30), QImage::Format_RGB32);
        frame.fill(Qt::blue);
        f.calls.download_path = dir.path() + QStringLiteral("/anim.gif");
        // Qt's own GIF support only reads, so the save normally falls back to PNG data under the
        // .gif name. The test needs a readable file at this path, not an animation.
        QVERIFY(frame.save(f.calls.download_path, "GIF") || frame.save(f.calls.download_path, "PNG"));
        f.hooks().open_media(row, true);
        QVERIFY(spin_until([&] { return f.media()->open_preview_windows().size() == 1 && f.idle(); }, 3s));
        QCOMPARE(f.calls.downloads, QStringList{QStringLiteral("User:101|11")});
        // The path in the store must be the downloaded file, which replaces the empty one for
        // later openings.
        QCOMPARE(f.page->store().history(SESSION, 101).value(0).media_path, f.calls.download_path);
    }

    void a_failed_download_without_a_file_is_told_in_a_box() {
        LinkFixture f;
        MessageRow row = text_row(12, QString());
        row.media_kind = QStringLiteral("file");
        row.file_name = QStringLiteral("report.pdf");
        QVERIFY(f.open(101, {row}));
        // The download reports a path that does not exist, so its answer alone must not count as
        // having the file.
        f.calls.download_path = QStringLiteral("/nonexistent/report.pdf");
        f.hooks().open_media(row, false);
        QVERIFY(spin_until([&] { return !f.boxes.isEmpty() && f.idle(); }, 3s));
        // Boxes are recorded as title and text joined by a bar. The exact list also shows that the
        // operator is told just once.
        QCOMPARE(f.boxes, QStringList{QStringLiteral("提示|当前媒体还没有可用的本地文件。")});
    }

    // Received files open with their own program; programs and scripts never run on a click.
    void received_files_open_but_executables_are_only_revealed_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("name");
        // True means that only the containing folder is opened and the file itself is not.
        QTest::addColumn<bool>("revealed");
        QTest::newRow("pdf") << "file"
                             << "report.pdf" << false;
        QTest::newRow("voice") << "audio"
                               << "voice.ogg" << false;
        QTest::newRow("video") << "video"
                               << "clip.mp4" << false;
        // The name decides, not the media kind. "invoice.pdf.exe" is judged by its last extension,
        // "x.AppImage" needs a comparison without letter case, and "trail.exe." matters because
        // Windows drops a trailing dot and would still run it.
        for (const char *name : {"setup.exe", "photo.scr", "run.bat", "run.cmd", "a.com", "x.js", "x.jse",
                                 "x.vbs", "x.wsf", "x.hta", "x.lnk", "x.msi", "x.ps1", "x.jar", "x.sh",
                                 "x.desktop", "x.AppImage", "invoice.pdf.exe", "trail.exe."})
            QTest::newRow(name) << "file" << name << true;
    }

    void received_files_open_but_executables_are_only_revealed() {
        QFETCH(QString, kind);
        QFETCH(QString, name);
        QFETCH(bool, revealed);
        LinkFixture f;
        QTemporaryDir dir;
        MessageRow row = text_row(13, QString());
        row.media_kind = kind;
        row.file_name = name;
        // The file is already on disk, so the click must act on it directly; the empty download
        // list below confirms that.
        row.media_path = write_file(dir.path(), name);
        QVERIFY(f.open(101, {row}));
        OpenedLog log;
        f.hooks().open_media(row, false);
        QVERIFY(spin_until([&] { return !log.requests.isEmpty() && f.idle(); }, 3s));
        QVERIFY(f.calls.downloads.isEmpty());
        if (revealed) {
            QVERIFY(log.urls(DesktopOpenKind::File).isEmpty());
            // The folder is compared as a whole URL, so a request that pointed at the program
            // inside it would fail.
            QCOMPARE(log.urls(DesktopOpenKind::Folder),
                     QStringList{QUrl::fromLocalFile(QDir(dir.path()).absolutePath()).toString()});
            // The operator has to learn why the file did not start.
            QVERIFY2(f.subtitle().contains(QStringLiteral("未直接运行")), qPrintable(f.subtitle()));
        } else {
            // The file URL must be built from the row's own path, with exactly one request to the
            // desktop.
            QCOMPARE(log.urls(DesktopOpenKind::File),
                     QStringList{QUrl::fromLocalFile(row.media_path).toString()});
        }
        QVERIFY(log.urls(DesktopOpenKind::WebLink).isEmpty());
    }

    // The preview window's "打开本地文件" follows the same rule.
    void the_preview_window_reveals_an_executable() {
        QTemporaryDir dir;
        OpenedLog log;
        LinkFixture f;
        MessageRow row = text_row(14, QString());
        row.media_kind = QStringLiteral("image");
        row.media_preview = write_png(dir.path(), QStringLiteral("look.png"), QSize(50, 50));
        // The name looks like a picture and the row really has one, so only the last extension
        // gives the program away.
        const QString exe = write_file(dir.path(), QStringLiteral("look.png.exe"));
        MediaPreviewDialog window(row, exe);
        // The window only signals the wish to open the file; the controller's slot applies the
        // rule. The connection is made by hand because the window was not opened through the page
        // here.
        QObject::connect(&window, &MediaPreviewDialog::open_file_requested, f.media(),
                         &ChatMediaController::open_local_media_file);
        window.open_button()->click();
        QVERIFY(log.urls(DesktopOpenKind::File).isEmpty());
        QCOMPARE(log.urls(DesktopOpenKind::Folder).size(), 1);
    }

    // Previews are cached by file, modification time and size: a rewritten file is decoded anew.
    void previews_are_cached_until_the_file_changes() {
        QTemporaryDir dir;
        const QString path = write_png(dir.path(), QStringLiteral("p.png"), QSize(100, 80), Qt::red);
        PreviewLabel first;
        // A true result means that the file was accepted for loading. The first decoding finishes
        // later, hence the wait.
        QVERIFY(first.load(path, QSize(720, 480), false));
        QVERIFY(spin_until([&] { return first.picture_shown(); }, 3s));
        PreviewLabel cached;
        QVERIFY(cached.load(path, QSize(720, 480), false));
        QVERIFY(cached.picture_shown());  // at once, from the cache
        // One pixel inside the 100 by 80 picture is enough to tell the red version from the green
        // one.
        QCOMPARE(cached.pixmap().toImage().pixelColor(5, 5), QColor(Qt::red));

        write_png(dir.path(), QStringLiteral("p.png"), QSize(100, 80), Qt::green);
        QFile file(path);
        // setFileTime works on an open file, so it is opened here although its content is not
        // touched.
        QVERIFY(file.open(QIODevice::ReadWrite));
        // The rewrite may fall into the same clock tick and give the same size. Moving the time 60
        // seconds ahead makes sure that the cache key differs.
        QVERIFY(
            file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(60), QFileDevice::FileModificationTime));
        file.close();
        PreviewLabel changed;
        // A hit on the old cache entry would show red here.
        QVERIFY(changed.load(path, QSize(720, 480), false));
        QVERIFY(spin_until([&] { return changed.picture_shown(); }, 3s));
        QCOMPARE(changed.pixmap().toImage().pixelColor(5, 5), QColor(Qt::green));

        // A broken file shows no picture.
        const QString broken = write_file(dir.path(), QStringLiteral("broken.png"));
        PreviewLabel none;
        // The loader may refuse a broken file at once or accept it and fail while decoding. Both
        // are allowed as long as no picture ends up shown.
        const bool accepted = none.load(broken, QSize(720, 480), false);
        QVERIFY(!accepted ||
                spin_until([&] { return !none.isVisibleTo(nullptr) || !none.picture_shown(); }, 1s));
        QVERIFY(!none.picture_shown());
    }

    // ---- Day separators ----

    void a_separator_stands_above_the_first_message_of_each_day() {
        LinkFixture f;
        // Days are built in local time and stored as UTC, so grouping has to convert back. At
        // UTC+8, today at 07:00 is stored as 23:00 of the previous day and would otherwise land
        // under the wrong separator.
        auto at = [](qint64 id, QDate day, QTime time) {
            MessageRow row = text_row(id);
            row.date = QDateTime(day, time).toUTC();
            return row;
        };
        const QDate today = QDate::currentDate();
        const QDate older(today.year() - 1, 12, 31);
        const QList<MessageRow> rows = {at(1, older, QTime(9, 9)), at(2, older, QTime(23, 0)),
                                        at(3, today.addDays(-1), QTime(8, 7)), at(4, today, QTime(7, 0)),
                                        at(5, today, QTime(9, 0))};
        QVERIFY(f.open(101, rows));
        QListWidget *list = f.page->ui().message_list;
        // Reads the list anew at each call. A row without a separator gives an empty string, so
        // the result shows the position of each label as well as its text.
        auto labels = [&] {
            QStringList out;
            for (int i = 0; i < list->count(); ++i)
                out.append(list->item(i)->data(message_days::DAY_LABEL_ROLE).toString());
            return out;
        };
        const QString older_label = QStringLiteral("%1年12月31日").arg(older.year());
        // Five messages on three days give three labels, each on the first message of its day.
        QCOMPARE(labels(), (QStringList{older_label, QString(), QStringLiteral("昨天"),
                                        QStringLiteral("今天"), QString()}));
        // The band is room in the item, not a widget: the bubble's wrap starts below it.
        QWidget *wrap = list->itemWidget(list->item(0));
        // Only the item with a separator gets the extra top margin. If the two values drift apart,
        // the bubble overlaps the band or leaves a gap.
        QCOMPARE(wrap->layout()->contentsMargins().top(),
                 message_days::WRAP_MARGIN_V + message_days::BAND_HEIGHT);
        QCOMPARE(list->itemWidget(list->item(1))->layout()->contentsMargins().top(),
                 message_days::WRAP_MARGIN_V);
        // Kept for the comparison after the first row is rebuilt below.
        const int with_band = list->item(0)->sizeHint().height();

        // The first message goes: the next one of that day takes the separator.
        MessageListView *view = f.page->message_view();
        // Message 1 carried the label of the oldest day. Message 2 is now the first of that day
        // and must take it over, leaving four rows.
        view->_remove_message_from_cache_and_view(SESSION, 101, 1, QStringLiteral("User:101"));
        QCOMPARE(labels(),
                 (QStringList{older_label, QStringLiteral("昨天"), QStringLiteral("今天"), QString()}));
        // A live message of today joins without a separator; a rebuilt first row keeps its own.
        view->_merge_message_row(SESSION, 101, at(6, today, QTime(10, 0)), QStringLiteral("User:101"));
        // Four rows and the live message make five. Message 4 already carries today's label, so
        // the new row has none.
        QCOMPARE(labels().size(), 5);
        QCOMPARE(labels().last(), QString());
        // The id and date are those of the row now at the top, so the merge replaces that row and
        // does not add a sixth message.
        MessageRow edited = at(2, older, QTime(23, 0));
        edited.text = QStringLiteral("edited");
        view->_merge_message_row(SESSION, 101, edited, QStringLiteral("User:101"));
        QCOMPARE(labels().first(), older_label);
        // An equal height shows that the room for the band was reserved again when the item was
        // rebuilt.
        QCOMPARE(list->item(0)->sizeHint().height(), with_band);
        // The first date is the day to label and the second the reference day. Within one year the
        // label leaves the year out, and the fixed months keep the result independent of the day
        // of the run.
        QCOMPARE(message_days::day_label(QDate(today.year(), 3, 5), QDate(today.year(), 6, 1)),
                 QStringLiteral("3月5日"));
    }
};

// These tests create widgets, and with Qt Widgets in use this macro sets up the QApplication they
// need before the slots run.
QTEST_MAIN(TestChatLinks)
#include "test_chat_links.moc"
