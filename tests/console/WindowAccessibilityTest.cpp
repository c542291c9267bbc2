// The window as a screen reader and a keyboard see it, read in-process
// through QAccessible: every control named, no two alike, the edits by what
// they hold and the captions as their edits' buddies; every button described
// by what it sends (against the recorded frames of every window action);
// Tab through the layout column by column, Space on every button, focus
// visible on every control, the file handles one group, and the list scrolled
// and read line by line from the keyboard.
#include "Codes.h"
#include "WindowTestSupport.h"

#include <QAccessible>
#include <QApplication>
#include <QFile>
#include <QGroupBox>
#include <QImage>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>

#include <algorithm>
#include <map>
#include <set>
#include <string>

namespace {

using Control = TForm1::Control;

QString AccessibleText(QWidget* widget, QAccessible::Text which) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
    return face != nullptr ? face->text(which) : QString();
}

QString Name(QWidget* widget) {
    return AccessibleText(widget, QAccessible::Name);
}

QString Description(QWidget* widget) {
    return AccessibleText(widget, QAccessible::Description);
}

bool TakesFocus(const QWidget* widget) {
    return widget->focusPolicy() != Qt::NoFocus;
}

// Where a control stands in the layout: the column (the left of the group
// box it sits in, or its own on the panel), then top to bottom.
struct Place {
    int column, top, left;
    auto operator<=>(const Place&) const = default;
};

Place PlaceOf(const TForm1& form, const QWidget* widget) {
    const QWidget* outer = widget;
    while (outer->parentWidget() != form.Panel1) {
        outer = outer->parentWidget();
    }
    const QPoint at = widget->mapTo(&form, QPoint(0, 0));
    return {outer->mapTo(&form, QPoint(0, 0)).x(), at.y(), at.x()};
}

// The table's controls that take focus, in the order of the layout as the
// geometry shows it, not as the table lists them.
std::vector<QWidget*> LayoutOrder(const TForm1& form) {
    std::vector<QWidget*> controls;
    for (const Control& row : TForm1::Controls()) {
        if (TakesFocus(row.in(form))) {
            controls.push_back(row.in(form));
        }
    }
    std::stable_sort(controls.begin(), controls.end(),
                     [&](QWidget* a, QWidget* b) { return PlaceOf(form, a) < PlaceOf(form, b); });
    return controls;
}

std::vector<std::string> Names(const std::vector<QWidget*>& widgets) {
    std::vector<std::string> names;
    for (const QWidget* widget : widgets) {
        names.push_back(widget != nullptr ? widget->objectName().toStdString() : "(none)");
    }
    return names;
}

// The recorded request frames of every window action: for each control,
// the codes of the frames its actions sent.
std::map<std::string, std::set<std::uint8_t>> RecordedCodes() {
    QFile file(QStringLiteral(TOLVANE_WINDOW_FRAMES));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text)) << TOLVANE_WINDOW_FRAMES;
    std::map<std::string, std::set<std::uint8_t>> codes;
    std::string control;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QStringLiteral("window "))) {
            control = line.mid(7)
                          .section(QLatin1Char(' '), 0, 0)
                          .section(QLatin1Char(','), 0, 0)
                          .toStdString();
            codes[control];
        } else if (line.startsWith(QStringLiteral("> ")) && !control.empty()) {
            codes[control].insert(static_cast<std::uint8_t>(line.mid(2, 2).toUInt(nullptr, 16)));
        }
    }
    return codes;
}

} // namespace

class AccessibilityTest : public PeerWindowTest {
  protected:
    // The port open, so that every control takes focus, and the window the
    // active one, so that focus and keys reach it.
    void openAndActivate() {
        openPort();
        QApplication::setActiveWindow(form.get());
        form->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    }
    QWidget* focused() const { return QApplication::focusWidget(); }
    // Where Tab stops with the port open: the enabled controls in the
    // layout's order, the file handles once, at the checked one (the arrow
    // keys move among them).
    std::vector<QWidget*> TabStops() const {
        std::vector<QWidget*> stops;
        for (QWidget* widget : LayoutOrder(*form)) {
            auto* radio = qobject_cast<QRadioButton*>(widget);
            if (widget->isEnabled() && (radio == nullptr || radio->isChecked())) {
                stops.push_back(widget);
            }
        }
        return stops;
    }
};

TEST_F(AccessibilityTest, EveryControlHasANameOfItsOwnThatSaysWhatItHolds) {
    // What each edit, the spin edit and the list hold, as they are called.
    const std::map<std::string, QString> holds = {
        {"ParameterEdit1", "Parameter 1"},    {"ParameterEdit2", "Parameter 2"},
        {"DirectionEdit", "Direction value"}, {"WriteOutputEdit", "Write output value"},
        {"PullUpEdit", "Pull-up value"},      {"ReadInputEdit", "Input value"},
        {"FirmwareEdit", "Firmware version"}, {"CSpinEdit1", "COM port number"},
        {"ListBox1", "Device output"},
    };
    std::map<QString, std::string> named; // a name, and the control that has it
    for (const Control& row : TForm1::Controls()) {
        SCOPED_TRACE(row.name);
        QWidget* widget = row.in(*form);
        const QString name = Name(widget);
        EXPECT_FALSE(name.trimmed().isEmpty());
        if (auto found = holds.find(row.name); found != holds.end()) {
            EXPECT_EQ(name, found->second);
        }
        // A button or radio button is called by its caption, which begins
        // its name where the caption alone would be another's.
        if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            EXPECT_TRUE(name.startsWith(button->text())) << name.toStdString();
        }
        // A caption that is an edit's buddy is read with the edit, by the
        // edit's name; every other name is one control's alone.
        if (auto* label = qobject_cast<QLabel*>(widget); label != nullptr && label->buddy()) {
            EXPECT_EQ(name, Name(label->buddy()));
            continue;
        }
        const auto [at, fresh] = named.emplace(name, row.name);
        EXPECT_TRUE(fresh) << "\"" << name.toStdString() << "\" is also " << at->second;
    }
    // The state labels by what they hold, with their text.
    EXPECT_EQ(Name(form->StatusLabel), "Status");
    EXPECT_EQ(Name(form->SectorLabel), "Upload progress: Sector");
    EXPECT_EQ(Name(form->PortLabel), "Serial Port Closed");
    openPort();
    EXPECT_EQ(Name(form->PortLabel), "Serial Port Open");
    form->SectorLabel->setText(QString(22, QLatin1Char(' '))); // as the upload begins
    clickAgainst("PingButton", {{ReplyOk}});
    EXPECT_EQ(Name(form->StatusLabel), "Status: Command OK");
}

TEST_F(AccessibilityTest, EveryButtonSaysWhatItSendsInOneLine) {
    const std::map<std::string, std::set<std::uint8_t>> recorded = RecordedCodes();
    ASSERT_FALSE(recorded.empty());
    for (const Control& row : TForm1::Controls()) {
        SCOPED_TRACE(row.name);
        QWidget* widget = row.in(*form);
        const QString about = Description(widget);
        if (qobject_cast<QAbstractButton*>(widget) != nullptr) {
            EXPECT_FALSE(about.trimmed().isEmpty());
            EXPECT_FALSE(about.contains(QLatin1Char('\n')));
        }
        if (qobject_cast<QPushButton*>(widget) == nullptr) {
            continue;
        }
        // Every command the button's actions sent, by its name.
        const auto sent = recorded.find(row.name);
        if (std::string_view(row.name) == "OPENSERIALButton") {
            EXPECT_EQ(about, "Opens the COM port chosen");
            continue;
        }
        ASSERT_NE(sent, recorded.end()) << "no recorded frames of this button";
        ASSERT_FALSE(sent->second.empty());
        for (std::uint8_t code : sent->second) {
            const QString command = QString::fromLatin1(
                CodeName(code).data(), static_cast<qsizetype>(CodeName(code).size()));
            ASSERT_FALSE(command.isEmpty()) << int(code);
            EXPECT_TRUE(about.contains(command))
                << "\"" << about.toStdString() << "\" does not name " << command.toStdString();
        }
    }
    // The edits and the list say what they are for; the spin edit says which
    // device its COM number stands for.
    for (QWidget* widget : std::initializer_list<QWidget*>{
             form->ParameterEdit1, form->ParameterEdit2, form->DirectionEdit, form->WriteOutputEdit,
             form->PullUpEdit, form->ReadInputEdit, form->FirmwareEdit, form->ListBox1}) {
        EXPECT_FALSE(Description(widget).trimmed().isEmpty()) << Names({widget})[0];
    }
    EXPECT_EQ(Description(form->CSpinEdit1),
              QStringLiteral("COM1 = ") + QString::fromLocal8Bit(peer.path().c_str()));
}

TEST_F(AccessibilityTest, TheParameterCaptionsAreTheirEditsBuddiesAndLabels) {
    const std::pair<QLabel*, QLineEdit*> pairs[] = {{form->Label2, form->ParameterEdit1},
                                                    {form->Label3, form->ParameterEdit2}};
    for (const auto& [caption, edit] : pairs) {
        SCOPED_TRACE(edit->objectName().toStdString());
        EXPECT_EQ(caption->buddy(), edit);
        EXPECT_EQ(Name(edit), caption->text());
        QAccessibleInterface* captionFace = QAccessible::queryAccessibleInterface(caption);
        QAccessibleInterface* editFace = QAccessible::queryAccessibleInterface(edit);
        auto holds = [](const auto& relations, QAccessibleInterface* face) {
            return std::any_of(relations.begin(), relations.end(),
                               [&](const auto& relation) { return relation.first == face; });
        };
        EXPECT_TRUE(holds(editFace->relations(QAccessible::Label), captionFace));
        EXPECT_TRUE(holds(captionFace->relations(QAccessible::Labelled), editFace));
    }
}

TEST_F(AccessibilityTest, TheFocusChainIsTheLayoutColumnByColumnTopToBottom) {
    const std::vector<QWidget*> layout = LayoutOrder(*form);
    EXPECT_EQ(Names(FocusChain(form.get(), layout)), Names(layout));
    // Every control the operator works with takes focus, the list too.
    for (const Control& row : TForm1::Controls()) {
        QWidget* widget = row.in(*form);
        const bool works =
            qobject_cast<QLabel*>(widget) == nullptr && qobject_cast<QGroupBox*>(widget) == nullptr;
        EXPECT_EQ(TakesFocus(widget), works) << row.name;
        if (works) {
            EXPECT_TRUE(widget->focusPolicy() & Qt::TabFocus) << row.name;
        }
    }
}

TEST_F(AccessibilityTest, TabVisitsEveryControlInTheLayoutsOrderAndComesBackRound) {
    openAndActivate();
    // The file handles are one stop, at the checked one: the arrow keys
    // move among them.
    std::vector<QWidget*> expected = TabStops();
    expected.front()->setFocus(Qt::TabFocusReason);
    std::vector<QWidget*> visited{focused()};
    for (std::size_t step = 0; step < expected.size(); ++step) {
        QTest::keyClick(focused(), Qt::Key_Tab);
        visited.push_back(focused());
    }
    expected.push_back(expected.front());
    EXPECT_EQ(Names(visited), Names(expected));

    // Shift+Tab goes back the same way.
    QTest::keyClick(focused(), Qt::Key_Backtab);
    EXPECT_EQ(focused(), expected[expected.size() - 2]);
}

TEST_F(AccessibilityTest, TheFileHandlesAreOneGroupMovedInWithTheArrowKeys) {
    openAndActivate();
    QRadioButton* radios[] = {form->FileHandleRadioButton1, form->FileHandleRadioButton2,
                              form->FileHandleRadioButton3, form->FileHandleRadioButton4};
    for (QRadioButton* radio : radios) {
        EXPECT_EQ(radio->parentWidget(), form->Filesystem);
        EXPECT_TRUE(radio->autoExclusive());
    }
    EXPECT_NE(Name(form->Filesystem), Name(form->GroupBox2)); // two boxes captioned "Filesystem"
    radios[0]->setFocus(Qt::TabFocusReason);
    QTest::keyClick(focused(), Qt::Key_Down);
    EXPECT_EQ(focused(), radios[1]);
    EXPECT_TRUE(radios[1]->isChecked());
    EXPECT_EQ(form->SelectedHandle, 1);
    QTest::keyClick(focused(), Qt::Key_Down);
    QTest::keyClick(focused(), Qt::Key_Down);
    EXPECT_TRUE(radios[3]->isChecked());
    EXPECT_EQ(form->SelectedHandle, 3);
    QTest::keyClick(focused(), Qt::Key_Up);
    EXPECT_EQ(form->SelectedHandle, 2);
}

TEST_F(AccessibilityTest, SpaceClicksEveryButton) {
    openAndActivate();
    for (const Control& row : TForm1::Controls()) {
        auto* button = qobject_cast<QAbstractButton*>(row.in(*form));
        if (button == nullptr) {
            continue;
        }
        SCOPED_TRACE(row.name);
        // The button's own answer to the key, without the command behind it.
        QObject::disconnect(button, nullptr, form.get(), nullptr);
        button->setEnabled(true);
        if (auto* radio = qobject_cast<QRadioButton*>(button)) {
            // A checked radio button cannot be clicked off; another one can.
            if (radio->isChecked()) {
                continue;
            }
        }
        QSignalSpy clicks(button, &QAbstractButton::clicked);
        button->setFocus(Qt::TabFocusReason);
        ASSERT_EQ(focused(), button);
        QTest::keyClick(button, Qt::Key_Space);
        EXPECT_EQ(clicks.count(), 1);
        if (button->isCheckable()) {
            EXPECT_TRUE(button->isChecked());
        }
    }
}

TEST_F(AccessibilityTest, FocusIsVisibleOnEveryControl) {
    openAndActivate();
    // Each control as Tab brings the focus to it, and as the next Tab takes
    // the focus away again: the two pictures differ.
    const std::vector<QWidget*> stops = TabStops();
    stops.back()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(focused(), Qt::Key_Tab);
    for (QWidget* widget : stops) {
        SCOPED_TRACE(widget->objectName().toStdString());
        ASSERT_EQ(focused(), widget);
        const QImage with = widget->grab().toImage();
        QTest::keyClick(widget, Qt::Key_Tab);
        ASSERT_NE(focused(), widget);
        const QImage without = widget->grab().toImage();
        EXPECT_TRUE(with != without) << "the control looks the same with focus as without";
    }
}

TEST_F(AccessibilityTest, TheListIsScrolledAndItsLinesReadWithTheKeyboard) {
    openAndActivate();
    QListWidget* list = form->ListBox1;
    for (int line = 0; line < 200; ++line) {
        list->addItem(QStringLiteral("line %1").arg(line));
    }
    QCoreApplication::processEvents(); // the lines laid out
    QScrollBar* bar = list->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0); // more lines than the list shows
    list->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(focused(), list);
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(list);
    auto current = [&] {
        QAccessibleInterface* child = face->focusChild();
        return child != nullptr ? child->text(QAccessible::Name) : QStringLiteral("(none)");
    };

    // The focus comes to the first line, and the arrows move it.
    EXPECT_EQ(list->currentRow(), 0);
    EXPECT_EQ(current(), "line 0");
    QTest::keyClick(list, Qt::Key_Down);
    EXPECT_EQ(current(), "line 1");
    QTest::keyClick(list, Qt::Key_Up);
    EXPECT_EQ(current(), "line 0");
    // A page down to the last line shown, the next one further, scrolled.
    QTest::keyClick(list, Qt::Key_PageDown);
    QTest::keyClick(list, Qt::Key_PageDown);
    EXPECT_GT(list->currentRow(), 1);
    EXPECT_GT(bar->value(), 0);
    EXPECT_EQ(current(), list->currentItem()->text());
    QTest::keyClick(list, Qt::Key_End);
    EXPECT_EQ(list->currentRow(), 199);
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_EQ(current(), "line 199");
    QTest::keyClick(list, Qt::Key_Home);
    EXPECT_EQ(list->currentRow(), 0);
    EXPECT_EQ(bar->value(), 0);
    EXPECT_EQ(current(), "line 0");
}
