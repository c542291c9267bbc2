// The window's table of controls against the window built from it: every row
// is its member, with its name, kind, parent, place, size and caption; the
// window holds nothing the table does not list; the tab order is the table's;
// and the command rows are exactly the controls the port's state switches.
#include "Widgets.h"
#include "WindowTestSupport.h"

#include <QFrame>
#include <QGroupBox>
#include <QSpinBox>

#include <set>
#include <string>
#include <type_traits>

namespace {

using Control = TForm1::Control;

QString Caption(const QWidget* widget) {
    if (auto* button = qobject_cast<const QAbstractButton*>(widget)) {
        return button->text();
    }
    if (auto* label = qobject_cast<const QLabel*>(widget)) {
        return label->text();
    }
    if (auto* edit = qobject_cast<const QLineEdit*>(widget)) {
        return edit->text();
    }
    if (auto* box = qobject_cast<const QGroupBox*>(widget)) {
        return box->title();
    }
    return {};
}

// The table's controls in `form`, in the table's order.
std::vector<QWidget*> TableControls(const TForm1& form) {
    std::vector<QWidget*> controls;
    for (const Control& row : TForm1::Controls()) {
        controls.push_back(row.in(form));
    }
    return controls;
}

std::vector<std::string> Names(const std::vector<QWidget*>& widgets) {
    std::vector<std::string> names;
    for (const QWidget* widget : widgets) {
        names.push_back(widget->objectName().toStdString());
    }
    return names;
}

} // namespace

class ControlTableTest : public PeerWindowTest {
  protected:
    // The table's word for the port's state: the command rows enabled when
    // the port is open, OPEN SERIAL only when it is closed, every other
    // control enabled.
    void expectPortState(bool open) const {
        for (const Control& row : TForm1::Controls()) {
            const bool openSerial = std::string_view(row.name) == "OPENSERIALButton";
            const bool expected = row.command ? open : openSerial ? !open : true;
            EXPECT_EQ(row.in(*form)->isEnabled(), expected) << row.name;
        }
    }
    // Whether the control itself is enabled, whatever its group box is.
    static bool OwnState(const QWidget* widget) {
        return widget->isEnabledTo(widget->parentWidget());
    }
};

TEST_F(ControlTableTest, EveryRowIsItsMemberWithItsNameKindParentPlaceAndCaption) {
    std::set<std::string> names;
    for (const Control& row : TForm1::Controls()) {
        SCOPED_TRACE(row.name);
        QWidget* widget = row.in(*form);
        ASSERT_NE(widget, nullptr);
        EXPECT_TRUE(names.insert(row.name).second) << "a second row of that name";
        EXPECT_EQ(widget->objectName(), QString::fromLatin1(row.name));
        EXPECT_EQ(form->findChildren<QWidget*>(QString::fromLatin1(row.name)).size(), 1);

        // The member's type is the control's kind, as the window makes it.
        std::visit(
            [&](auto member) {
                using Kind = std::remove_pointer_t<
                    std::remove_reference_t<decltype(std::declval<TForm1&>().*member)>>;
                EXPECT_EQ(widget->metaObject(), &Kind::staticMetaObject)
                    << widget->metaObject()->className();
                if constexpr (std::is_same_v<Kind, QGroupBox>) {
                    EXPECT_NE(dynamic_cast<CaptionedBox*>(widget), nullptr);
                } else if constexpr (std::is_same_v<Kind, QRadioButton>) {
                    EXPECT_NE(dynamic_cast<WholeAreaRadioButton*>(widget), nullptr);
                }
            },
            row.member);

        QWidget* parent = row.box != nullptr ? static_cast<QWidget*>(*form.*row.box) : form->Panel1;
        EXPECT_EQ(widget->parentWidget(), parent);
        EXPECT_EQ(widget->mapTo(form.get(), QPoint(0, 0)), QPoint(row.left, row.top));
        const bool label = qobject_cast<QLabel*>(widget) != nullptr;
        EXPECT_EQ(widget->size(), label ? widget->sizeHint() : row.size());
        if (row.caption != nullptr) {
            EXPECT_EQ(Caption(widget), QString::fromLatin1(row.caption));
        }
        EXPECT_TRUE(widget->isVisible());
        // Only a control with an event of its own names a handler.
        if (row.handler != nullptr) {
            EXPECT_TRUE(qobject_cast<QAbstractButton*>(widget) != nullptr ||
                        qobject_cast<QSpinBox*>(widget) != nullptr ||
                        qobject_cast<QListWidget*>(widget) != nullptr);
        }
        // A command control is one the operator runs a command with.
        if (row.command) {
            EXPECT_NE(qobject_cast<QAbstractButton*>(widget), nullptr);
            EXPECT_NE(row.handler, nullptr);
        }
    }
}

TEST_F(ControlTableTest, TheWindowHoldsNoControlTheTableDoesNotList) {
    // The panel's and the group boxes' own controls, each parent's in the
    // order they were made, are the table's rows in the table's order.
    std::vector<QWidget*> held;
    auto collect = [&](QWidget* parent) {
        for (QWidget* child : parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            held.push_back(child);
            if (qobject_cast<QGroupBox*>(child) != nullptr) {
                for (QWidget* inBox : child->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                    held.push_back(inBox);
                }
            }
        }
    };
    collect(form->Panel1);
    EXPECT_EQ(Names(held), Names(TableControls(*form)));
    // The form itself holds only the panel (and the list's menu, a window of its own).
    for (QWidget* child : form->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        EXPECT_TRUE(child == form->Panel1 || child->isWindow())
            << child->objectName().toStdString();
    }
}

TEST_F(ControlTableTest, TheTabOrderIsTheTablesOrder) {
    const std::vector<QWidget*> table = TableControls(*form);
    EXPECT_EQ(Names(FocusChain(form.get(), table)), Names(table));
}

TEST_F(ControlTableTest, ThePortsStateSwitchesExactlyTheCommandRows) {
    {
        SCOPED_TRACE("at start");
        expectPortState(false);
    }
    openPort();
    {
        SCOPED_TRACE("port open");
        expectPortState(true);
    }
    form->CSpinEdit1->setValue(2);
    EXPECT_FALSE(SerialIsOpen());
    {
        SCOPED_TRACE("port closed again");
        expectPortState(false);
    }

    // EnableButtons and DisableButtons touch the command rows alone: every
    // other control keeps its state, whichever that is.
    for (bool others : {false, true}) {
        SCOPED_TRACE(others ? "others enabled" : "others disabled");
        for (const Control& row : TForm1::Controls()) {
            row.in(*form)->setEnabled(row.command || others);
        }
        form->DisableButtons();
        for (const Control& row : TForm1::Controls()) {
            EXPECT_EQ(OwnState(row.in(*form)), !row.command && others) << row.name;
        }
        form->EnableButtons();
        for (const Control& row : TForm1::Controls()) {
            EXPECT_EQ(OwnState(row.in(*form)), row.command || others) << row.name;
        }
    }
}
