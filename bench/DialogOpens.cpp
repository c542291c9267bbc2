// dialog-opens: the window's open-file dialog, opened again and again as the
// operator opens it, for tolvane-bench's figure of the memory it keeps.
//
//   dialog-opens FOLDER PORT COUNT
//
// WRITE is clicked COUNT times on the offscreen platform, the window's own
// dialog each time (the one OpenDialog1 runs when nothing replaces it), and
// the dialog is sent to FOLDER where it is elsewhere. Once it shows FOLDER's
// files and has painted them, it is cancelled on every odd open; on every
// even one the name UPLOAD.BIN (a file in FOLDER) is typed into it and it is
// accepted, and the upload runs to the simulated device on PORT. Prints one
// line:
//
//   OPENS UPLOADS_OK RSS_KIB_AFTER_50 RSS_KIB_AT_THE_END SECONDS
//
// with the resident memory (VmRSS) of this process after the 50th open and
// after the last. Exits 1 when a dialog does not come or a step fails.
#include "Serial.h"
#include "Unit1.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

long OwnRssKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        long kib = 0;
        if (std::sscanf(line.c_str(), "VmRSS: %ld kB", &kib) == 1) {
            return kib;
        }
    }
    return -1;
}

// Plays the operator at the dialog: it waits, every millisecond, for the
// window's file dialog to be up with the folder's listing in it, lets it
// paint, then cancels it or chooses the file.
class Operator : public QObject {
  public:
    Operator(QString folder, int entries) : folder_(std::move(folder)), entries_(entries) {
        timer_.setInterval(1);
        connect(&timer_, &QTimer::timeout, this, &Operator::look);
    }
    // Arms it for the next dialog.
    void expect(bool choose) {
        choose_ = choose;
        done_ = false;
        deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        timer_.start();
    }
    bool done() const { return done_; }

  private:
    void look() {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || !dialog->isVisible()) {
            return;
        }
        if (QDir(dialog->directory()) != QDir(folder_)) {
            dialog->setDirectory(folder_); // the operator goes there (once: the dialog stays)
            return;
        }
        const auto* model = dialog->findChild<QFileSystemModel*>();
        if (std::chrono::steady_clock::now() > deadline_) {
            timer_.stop();
            dialog->reject(); // never showed the folder: done() stays false
            return;
        }
        if (model == nullptr || model->rowCount(model->index(folder_)) < entries_) {
            return; // still gathering the folder's files
        }
        timer_.stop();
        QApplication::processEvents(); // its paint, the listing's icons included
        if (choose_) {
            auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            if (name != nullptr) {
                name->setText(QStringLiteral("UPLOAD.BIN"));
            }
            static_cast<QDialog*>(dialog)->accept();
        } else {
            dialog->reject();
        }
        done_ = !dialog->isVisible();
    }

    QString folder_;
    int entries_;
    QTimer timer_;
    std::chrono::steady_clock::time_point deadline_;
    bool choose_ = false;
    bool done_ = false;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: dialog-opens FOLDER PORT COUNT\n");
        return 2;
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const QString folder = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    const int count = std::atoi(argv[3]);
    QApplication app(argc, argv);
    // The dialog's settings (its last folder) go to a configuration of their
    // own, not to the user's.
    QStandardPaths::setTestModeEnabled(true);
    const int entries = static_cast<int>(QDir(folder).entryList(QDir::Files).size());

    TForm1 form;
    form.show();
    QApplication::processEvents();
    // As the operator: COM1 is the simulated device's port, OPEN SERIAL.
    SerialSetPortDevice(1, argv[2]);
    form.OPENSERIALButton->click();
    if (!form.MOUNTButton->isEnabled()) {
        std::fprintf(stderr, "dialog-opens: OPEN SERIAL failed on %s\n", argv[2]);
        return 1;
    }
    form.MOUNTButton->click();
    if (form.StatusLabel->text() != QLatin1String("Status: Command OK")) {
        std::fprintf(stderr, "dialog-opens: MOUNT failed\n");
        return 1;
    }

    Operator at(folder, entries);
    long after50 = -1;
    int uploads = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int open = 1; open <= count; ++open) {
        const bool choose = open % 2 == 0;
        at.expect(choose);
        form.StatusLabel->clear();
        form.WRITEButton->click();
        if (!at.done()) {
            std::fprintf(stderr, "dialog-opens: open %d: no dialog with the folder's files\n",
                         open);
            return 1;
        }
        if (choose) {
            if (form.StatusLabel->text() != QLatin1String("Status: Command OK")) {
                std::fprintf(stderr, "dialog-opens: open %d: the upload failed\n", open);
                return 1;
            }
            ++uploads;
        }
        if (open == 50) {
            after50 = OwnRssKiB();
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    SerialClose();
    std::printf("%d %d %ld %ld %.2f\n", count, uploads, after50, OwnRssKiB(), seconds);
    return 0;
}
