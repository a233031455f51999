#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// One account file or folder that could not be imported: where it is, and the operator's text
// naming it (Chinese). `wrong_passcode`: a Telegram Desktop folder whose local passcode was not
// given or was wrong.
struct ImportFailure {
    QString path;
    QString error;
    bool wrong_passcode = false;
};

struct ImportOutcome {
    QStringList imported;  // session names written
    QList<ImportFailure> failed;
};

// Account files in other forms become ".session" files of this program's layout:
//
// - a ".session" file of the other widely used Python client (told apart by its tables);
// - a ".txt" file holding one string session (either Python client's forms);
// - a Telegram Desktop "tdata" folder: one account per account it holds, named after the folder
//   that contains it ("acc7/tdata" gives acc7, or acc7_1, acc7_2, ... when it holds several).
//
// In the session folder, the original is moved into the archive folder afterwards (never deleted);
// a file that cannot be read stays where it is, and nothing else is touched. The new files are
// written beside the archive first and moved into place only when the original is safe.
//
// Any thread (blocking file work: a worker's).
class AccountImporter {
public:
    AccountImporter(QString session_dir, QString archive_dir);

    // Converts every account file of another form under the session folder.
    ImportOutcome convert_folder() const;
    // Imports a file or folder from anywhere into the session folder, leaving the original where it
    // is; a companion "name.json" beside it is copied along. A ".session" file already in this
    // program's layout is copied as it is.
    ImportOutcome import_path(const QString &source, const QString &passcode = {}) const;

private:
    struct Candidate;
    QList<Candidate> _scan() const;
    void _convert(const Candidate &candidate, bool keep_original, const QString &passcode,
                  ImportOutcome &outcome) const;

    QString _session_dir;
    QString _archive_dir;
};
