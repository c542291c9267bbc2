/*
 * Checks the application's desktop identity: its desktop file name and a window icon that is
 * really drawn at four sizes. It has its own main because the icon and pixmaps need a running
 * QApplication.
 */
#include "DesktopIdentity.h"
#include "Version.h"

#include <QApplication>
#include <QIcon>

#include <gtest/gtest.h>

namespace {

TEST(DesktopIdentity, TheWindowCarriesTheDesktopIdAndAnIconOfEveryInstalledSize) {
    SetDesktopIdentity();
    EXPECT_EQ(QGuiApplication::desktopFileName(), QStringLiteral(TOLVANE_APP_ID));
    const QIcon icon = QApplication::windowIcon();
    ASSERT_FALSE(icon.isNull());
    for (const int size : {48, 64, 128, 256}) {
        const QPixmap pixmap = icon.pixmap(QSize(size, size));
        EXPECT_EQ(pixmap.size(), QSize(size, size)) << size;
        // Drawn, not blank: the corner is clear and the middle is not.
        const QImage image = pixmap.toImage();
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << size;
        EXPECT_GT(qAlpha(image.pixel(size / 2, size / 2)), 0) << size;
    }
}

} // namespace

int main(int argc, char** argv) {
    // The platform is read when QApplication is constructed, so it must be set before that; a
    // value given from outside is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen"); // no display needed
    }
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
