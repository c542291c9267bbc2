// The console's one window: the command buttons in their groups on the left,
// the output list on the right, and one handler per control event.
//
// Every handler runs on the window's thread and holds it until its exchange
// with the device is over. While a command waits, the protocol's wait hook
// lets the window repaint itself; mouse and key input stays queued until the
// handler has returned, so no click is ever run in the middle of a command.
#pragma once

#include "Serial.h"
#include "Serinterface.h"

#include <QFileDialog>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

class QAbstractButton;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPushButton;
class QRadioButton;
class QSpinBox;

class TForm1 : public QWidget {
    Q_OBJECT

  public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    using Handler = void (TForm1::*)();
    struct Control;
    // Every control of the window but Panel1, which holds them all, in the
    // order the window makes them, which is also their tab order: the
    // layout's, column by column, top to bottom. The window is built, named
    // for screen readers, wired and switched from this table alone.
    static std::span<const Control> Controls();

    // Controls, in the order the window declares them.
    QFrame* Panel1 = nullptr;
    QPushButton* MOUNTButton = nullptr;
    QPushButton* UNMOUNTButton = nullptr;
    QPushButton* OPENButton = nullptr;
    QPushButton* CLOSEButton = nullptr;
    QPushButton* READButton = nullptr;
    QPushButton* WRITEButton = nullptr;
    QPushButton* FORMATButton = nullptr;
    QPushButton* CREATEDIRButton = nullptr;
    QPushButton* CHANGEDIRButton = nullptr;
    QPushButton* SEEKButton = nullptr;
    QPushButton* RENAMEButton = nullptr;
    QPushButton* REMOVEButton = nullptr;
    QPushButton* WRITEENABLEButton = nullptr;
    QPushButton* WRITEDISABLEButton = nullptr;
    QPushButton* CONNECTButton = nullptr;
    QPushButton* DISCONNECTButton = nullptr;
    QPushButton* INITDISPLAYButton = nullptr;
    QPushButton* CLEARDISPLAYButton = nullptr;
    QPushButton* OPENSERIALButton = nullptr;
    QListWidget* ListBox1 = nullptr;
    QLineEdit* ParameterEdit1 = nullptr;
    QPushButton* DIRButton = nullptr;
    QLineEdit* ParameterEdit2 = nullptr;
    QSpinBox* CSpinEdit1 = nullptr;
    // The open-file dialog: returns the chosen file's full path, or an empty
    // text when the operator cancels. Tests put their own function here.
    std::function<QString()> OpenDialog1;
    QPushButton* DISPLAYWRITEButton = nullptr;
    QPushButton* DISPLAYOFFButton = nullptr;
    QPushButton* BAUDRATEButton = nullptr;
    QPushButton* CARDSTATUSButton = nullptr;
    QLineEdit* DirectionEdit = nullptr;
    QPushButton* DIRECTIONButton = nullptr;
    QLineEdit* WriteOutputEdit = nullptr;
    QPushButton* WRITEOUTPUTButton = nullptr;
    QLineEdit* PullUpEdit = nullptr;
    QPushButton* PULLUPButton = nullptr;
    QLineEdit* ReadInputEdit = nullptr;
    QPushButton* READINPUTButton = nullptr;
    QPushButton* DISPLAYONButton = nullptr;
    QPushButton* CARDAVAILABLEButton = nullptr;
    QPushButton* CARDNOTAVAILABLEButton = nullptr;
    QGroupBox* GroupBox1 = nullptr;
    QGroupBox* GroupBox2 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    QGroupBox* GroupBox3 = nullptr;
    QLabel* StatusLabel = nullptr;
    QLabel* SectorLabel = nullptr;
    QLabel* PortLabel = nullptr;
    QGroupBox* GroupBox4 = nullptr;
    QGroupBox* GroupBox5 = nullptr;
    QGroupBox* GroupBox6 = nullptr;
    QPushButton* TELLButton = nullptr;
    QPushButton* FIRMWAREButton = nullptr;
    QLineEdit* FirmwareEdit = nullptr;
    QGroupBox* Filesystem = nullptr;
    QRadioButton* FileHandleRadioButton1 = nullptr;
    QRadioButton* FileHandleRadioButton2 = nullptr;
    QRadioButton* FileHandleRadioButton3 = nullptr;
    QRadioButton* FileHandleRadioButton4 = nullptr;
    QPushButton* PingButton = nullptr;

    // The serial ports the spin edit's context menu offers for the shown
    // COM number. Tests put their own list here.
    std::function<std::vector<SerialPortInfo>()> DetectPorts;

    // The list's context menu: "Copy all lines" and "Save lines as...".
    QMenu* ListBox1Menu = nullptr;
    // The save dialog of "Save lines as...": returns the chosen path, or an
    // empty text when the operator cancels. Tests put their own function here.
    std::function<QString()> SaveDialog1;

    // The line settings with which OPEN SERIAL opens the port.
    std::string LineSettings = "9600,N,8,1";
    // The file handle (0 to 3) that every handle-based command addresses.
    std::uint8_t SelectedHandle = 0;
    // The moment of the last StampNow, passed by CLOSE, CREATE DIR, RENAME,
    // the upload and the double-click on a file.
    DateTimeStamp FileStamp{};
    // 1 January 1980, 00:00:00: the stamp OPEN passes.
    static constexpr DateTimeStamp EpochStamp{0, 0, 0, 1, 1, 1980};
    // The one transfer buffer of READ and DIR.
    std::array<std::uint8_t, 65536> DataBuffer{};

    // The command controls (those of Controls() marked so), all at once.
    void EnableButtons();
    void DisableButtons();
    // Takes the PC's local date and time of day into FileStamp.
    void StampNow();

    // Connection controls.
    void OPENSERIALButtonClick();
    void CSpinEdit1Change();
    void BAUDRATEButtonClick();
    void PingButtonClick();

    // Card and file operations.
    void MOUNTButtonClick();
    void UNMOUNTButtonClick();
    void FORMATButtonClick();
    void CARDSTATUSButtonClick();
    void OPENButtonClick();
    void CLOSEButtonClick();
    void SEEKButtonClick();
    void TELLButtonClick();
    void CHANGEDIRButtonClick();
    void CREATEDIRButtonClick();
    void RENAMEButtonClick();
    void REMOVEButtonClick();
    void FileHandleRadioButton1Click();

    // File read-out and upload.
    void READButtonClick();
    void WRITEButtonClick();

    // Directory listing and navigation.
    void DIRButtonClick();
    void ListBox1DblClick();

    // The list's context menu: its lines, as shown in their true characters,
    // to the clipboard or to a text file (UTF-8, one line each).
    void CopyAllLinesClick();
    void SaveLinesClick();
    QString ListLinesText() const;
    // Writes the list's lines to `path`; on failure `error` says why and no
    // partial file is left.
    bool SaveListLines(const QString& path, QString& error) const;

    // Device panels.
    void CONNECTButtonClick();
    void DISCONNECTButtonClick();
    void CARDAVAILABLEButtonClick();
    void CARDNOTAVAILABLEButtonClick();
    void WRITEENABLEButtonClick();
    void WRITEDISABLEButtonClick();
    void INITDISPLAYButtonClick();
    void CLEARDISPLAYButtonClick();
    void DISPLAYONButtonClick();
    void DISPLAYOFFButtonClick();
    void DISPLAYWRITEButtonClick();
    void DIRECTIONButtonClick();
    void WRITEOUTPUTButtonClick();
    void PULLUPButtonClick();
    void READINPUTButtonClick();
    void FIRMWAREButtonClick();

  protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    std::vector<QWidget*> CommandControls() const;
    void buildWindow();
    void connectHandlers();
    // Runs one handler for an event of the operator: the busy cursor for its
    // duration, and never while another handler is still running.
    void run(Handler handler);
    // The control's event (see Control::handler) runs `handler`.
    void wire(QAbstractButton* button, Handler handler);
    void wire(QSpinBox* spin, Handler handler);
    void wire(QListWidget* list, Handler handler);

    // The status line: "Status: Wait" painted at once, then the outcome.
    void statusWait();
    void statusOutcome(unsigned result);
    void setLabel(QLabel* label, const QString& text);
    void enterPortClosed();
    // The spin edit's tooltip (the port, its device and whether that is
    // there) and its accessible description (the port and its device), for
    // the number shown; the description is kept so whenever the number or
    // the port table changes.
    void updatePortToolTip();
    void updatePortDescription();
    // The spin edit's context menu: the detected ports, each to be used for
    // the shown COM number.
    void showPortMenu(const QPoint& globalPos);
    void usePortDevice(int number, const std::string& device);
    // After a command: a port whose device has gone is closed, and the list
    // says which.
    void closeIfLineDead();
    // Runs the file dialog kept in `dialog` (made at its first use, a child
    // of the window): the chosen file's path, or an empty text when the
    // operator cancels.
    QString chooseFile(QFileDialog*& dialog, QFileDialog::AcceptMode mode, const QString& caption);

  public:
    // The line OPEN SERIAL appends when `port` cannot be opened: why, and
    // what the operator can do about it.
    static QString OpenFailureLine(const QString& port, const SerialOpenError& error);

  private:
    bool running_ = false;
    int openPortNumber_ = 0; // the COM number of the open port
    bool shownOnce_ = false;
    QFileDialog* openFileDialog_ = nullptr;
    QFileDialog* saveFileDialog_ = nullptr;
};

// One row of the window's table of controls: what the control is, what a
// screen reader calls it, where it sits, what it runs and whether it is a
// command control.
struct TForm1::Control {
    // The member that holds the control; the member's type is its kind.
    using Member = std::variant<QGroupBox * TForm1::*, QPushButton * TForm1::*,
                                QRadioButton * TForm1::*, QLabel * TForm1::*, QLineEdit * TForm1::*,
                                QSpinBox * TForm1::*, QListWidget * TForm1::*>;
    Member member;
    const char* name;    // its object name: the member's name
    const char* caption; // its caption, an edit's text; nullptr: none
    // What a screen reader calls it (nullptr: its caption) and what it says
    // about it (a button: what it sends; nullptr: nothing). A label that
    // shows a state is called by its name and its text, as setLabel keeps it.
    const char* accessibleName;
    const char* accessibleDescription;
    QGroupBox* TForm1::*box;   // the group box it sits in; nullptr: the panel
    int left, top;             // from the client area's top left
    Handler handler = nullptr; // what a click runs (a change of value for the
                               // spin edit, a double-click for the list)
    bool command = false;      // switched by EnableButtons and DisableButtons
    int width = 0;             // none for a button, which has the window's
    int height = 0;            // button size, and a label, sized by its text

    // The control in `form`.
    QWidget* in(const TForm1& form) const;
    // Its size as made: a button's the window's button size, a label's
    // 0 x 0 until its text sizes it, any other control's the row's.
    QSize size() const;
};
